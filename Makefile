# The two commands: `make demo` and `make test`. Both install what is missing first.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build test demo demo-build clean asan tsan install uninstall fuzz

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The namespace tests' figures are printed after the run, then CTest's summary once more, so
# the summary stays the last thing the run prints.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 2>&1 | tee ctest-output.log; \
	  status=$${PIPESTATUS[0]}; \
	  echo; echo "Figures measured by the namespace tests:"; bash $(CURDIR)/scripts/test-figures .; \
	  echo; sed -n '/tests passed/,$$p' ctest-output.log; exit $$status

# The demo runs the app, the stand-in backend and the bonding aggregator, so only those are
# built: on a fresh machine the tests and benchmarks would double the first build's time.
DEMO_TARGETS := corvane standin_backend test_aggregator
demo-build: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

demo: demo-build
	@DEMO_SECONDS=$(DEMO_SECONDS) bash scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD)

# Installs into $(DESTDIR)$(PREFIX) (the polkit action into $(DESTDIR)/usr/share/polkit-1,
# the only folder polkit reads). The desktop entry and the action name the installed path.
PREFIX ?= /usr/local
install: configure
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target corvane corvane_icons
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# Removes what the last install into the same DESTDIR wrote (CMake's install manifest).
uninstall:
	@bash scripts/uninstall $(BUILD)/install_manifest.txt

# Address and undefined-behaviour sanitizers over the unit, integration and desktop tests (the
# real program under Xvfb included), in their own build folder. UBSan stops at its first report
# so that a finding fails the test.
ASAN_BUILD ?= build-asan
SANITIZE := -fsanitize=address,undefined
.PHONY: asan
asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE) -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest -L 'unit|integration|desktop' --output-on-failure -j $(JOBS) --timeout 900

# ThreadSanitizer over the tests that drive threads against each other (the runtime's locks and
# watched values, the tunnel manager, the packet threads, the protocol engine under concurrent
# use, the intercepting proxy's event loops), in their own build folder. tests/tsan.supp names the one report g++ 12's TSan makes of
# correct code (Asio's fence-based reference counts); any other report fails the test.
TSAN_BUILD ?= build-tsan
TSAN_TESTS := runtime_locks tunnel_manager tunnel_packet_threads bonding_threads bonding_layer bonding_channels wireguard_concurrency mitm_proxy mitm_tls_stream adblock_proxy
.PHONY: tsan
tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(addprefix test_,$(TSAN_TESTS))
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest -R '^($(subst $() ,|,$(TSAN_TESTS)))\.' --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets (fuzz/Makefile), built with clang apart from the CMake build, each fuzzed
# for FUZZ_SECONDS in turn; the table of executions and findings ends the output.
FUZZ_SECONDS ?= 60
fuzz: setup
	@$(MAKE) --no-print-directory -C fuzz run OUT=$(CURDIR)/$(BUILD)/fuzz FUZZ_SECONDS=$(FUZZ_SECONDS) -j2
