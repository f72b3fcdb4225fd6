// The engine's life cycle. Its parts: rules_parse.cpp, rules_cosmetic.cpp and rules_index.cpp
// (parsing and indexes, through rules_builder.hpp), network.cpp and
// cosmetic.cpp (the two lookups), engine_impl.hpp (the state they share).
#include "filter/engine.hpp"

#include <atomic>

#include "filter/engine_impl.hpp"

namespace corvane::filter {

// One counter for the whole process: each call returns the next value, starting at 1, and the
// atomic increment keeps values distinct across threads.
std::uint64_t FilterEngine::Impl::next_serial() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Every constructor creates its Impl first; this one leaves it with no rules, so it matches
// nothing.
FilterEngine::FilterEngine() : impl_(std::make_unique<Impl>()) {}
FilterEngine::FilterEngine(const FilterSet& set) : impl_(std::make_unique<Impl>()) { detail::build_engine(*impl_, set); }
FilterEngine::FilterEngine(FilterSet&& set) : impl_(std::make_unique<Impl>()) {
  detail::build_engine(*impl_, std::move(set));
}
FilterEngine::~FilterEngine() = default;
FilterEngine::FilterEngine(FilterEngine&&) noexcept = default;
FilterEngine& FilterEngine::operator=(FilterEngine&&) noexcept = default;

EngineStats FilterEngine::stats() const { return impl_->stats; }

// The sink appends each piece and never refuses, so save_engine cannot stop early and its result
// is not needed.
std::string FilterEngine::save(std::string_view key, std::string_view extra) const {
  std::string image;
  detail::save_engine(*impl_, key, extra, [&](std::string_view piece) {
    image.append(piece);
    return true;
  });
  return image;
}

bool FilterEngine::save_to(std::string_view key, std::string_view extra,
                           const std::function<bool(std::string_view)>& sink) const {
  return detail::save_engine(*impl_, key, extra, sink);
}

// Loads into a fresh empty engine; on failure that engine is dropped and the loader's reason
// becomes the message of an invalid_input error.
Result<FilterEngine> FilterEngine::load(std::string_view image, std::string_view key, std::string* extra) {
  FilterEngine engine;
  if (auto r = detail::load_engine(*engine.impl_, image, key, extra); !r)
    return std::unexpected(Error(Error::Code::invalid_input, std::move(r.error())));
  return engine;
}

}  // namespace corvane::filter
