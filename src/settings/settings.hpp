#pragma once
// Built-in settings (backend, update service, geolocation, the page's network monitor, filter
// lists). Each value is compiled in from a CMake cache variable and may be overridden by an
// environment variable of the same name, so tests and the local demo can point the app at
// servers on this machine.
#include <string>

namespace corvane::settings {

std::string backend_url();        // CORVANE_BACKEND_URL
std::string backend_anon_key();   // CORVANE_BACKEND_ANON_KEY
std::string update_url();         // CORVANE_UPDATE_URL
std::string geo_primary_url();    // CORVANE_GEO_PRIMARY_URL
std::string geo_fallback_url();   // CORVANE_GEO_FALLBACK_URL
std::string connectivity_check_url();  // CORVANE_CONNECTIVITY_CHECK_URL
std::string speed_test_url();          // CORVANE_SPEED_TEST_URL
std::string filter_list_base_url();  // CORVANE_FILTER_LIST_BASE_URL (empty: the lists' own URLs)

// The value of `name` from the environment when set (even to ""), else `built_in`.
std::string from_env_or(const char* name, const char* built_in);

}  // namespace corvane::settings
