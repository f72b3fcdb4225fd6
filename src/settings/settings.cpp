/*
 * Reads each built-in setting from the environment variable of its own name, falling back to the
 * compiled-in constant of that name.
 */
#include "settings/settings.hpp"

#include <cstdlib>

#include "corvane/settings_defaults.hpp"

namespace corvane::settings {

std::string from_env_or(const char* name, const char* built_in) {
  // getenv gives null only for an unset variable, so one set to "" yields an empty string, not the
  // default.
  if (const char* v = std::getenv(name)) return v;
  return built_in;
}

// #NAME makes the variable's name from the argument and defaults::NAME picks the constant of that
// name, so the two always agree.
#define CORVANE_SETTING(fn, NAME) \
  std::string fn() { return from_env_or(#NAME, defaults::NAME); }
CORVANE_SETTING(backend_url, CORVANE_BACKEND_URL)
CORVANE_SETTING(backend_anon_key, CORVANE_BACKEND_ANON_KEY)
CORVANE_SETTING(update_url, CORVANE_UPDATE_URL)
CORVANE_SETTING(geo_primary_url, CORVANE_GEO_PRIMARY_URL)
CORVANE_SETTING(geo_fallback_url, CORVANE_GEO_FALLBACK_URL)
CORVANE_SETTING(connectivity_check_url, CORVANE_CONNECTIVITY_CHECK_URL)
CORVANE_SETTING(speed_test_url, CORVANE_SPEED_TEST_URL)
CORVANE_SETTING(filter_list_base_url, CORVANE_FILTER_LIST_BASE_URL)
#undef CORVANE_SETTING

}  // namespace corvane::settings
