// One side of bench/filter_ab: the engine behind plain functions, named by SIDE (old or new).
// The old side is compiled with -Dcorvane=corvane_old so both engines live in one program.
#include <cstdlib>
#include <string>
#include <vector>

#include "filter/engine.hpp"

#define AB_JOIN2(a, b) a##b
#define AB_JOIN(a, b) AB_JOIN2(a, b)

extern "C" void* AB_JOIN(SIDE, _make)(const std::vector<std::string>* texts) {
  corvane::filter::FilterSet set;
  for (const auto& t : *texts) set.add_list(t);
#ifdef AB_VIA_IMAGE
  // Saved and loaded again, as the ad blocker's cache does: it must answer as the built one.
  auto loaded = corvane::filter::FilterEngine::load(corvane::filter::FilterEngine(set).save("ab"), "ab");
  if (!loaded) std::abort();
  return new corvane::filter::FilterEngine(std::move(*loaded));
#else
  return new corvane::filter::FilterEngine(set);
#endif
}

// 1 blocked, 0 let through, -1 no verdict (not an absolute URL). When `answer` is given it
// receives the whole verdict: its flags and the rules that decided.
extern "C" int AB_JOIN(SIDE, _check)(void* engine, const std::string* url, const std::string* source,
                                     const std::string* type, std::string* answer) {
  const auto v = static_cast<const corvane::filter::FilterEngine*>(engine)->check(*url, *source, *type);
  if (answer) {
    answer->clear();
    if (v) {
      answer->append(v->matched ? "M" : "-").append(v->exception ? "E" : "-").append(v->important ? "I" : "-");
      answer->append(" ").append(v->filter).append(" | ").append(v->blocking_filter);
    } else {
      answer->assign("no verdict");
    }
  }
  return v ? (v->blocked() ? 1 : 0) : -1;
}
