# Built-in settings. Each is a cache variable and may be overridden at run time by the
# environment variable of the same name (see src/settings/settings.hpp).
set(CORVANE_BACKEND_URL "https://api.corvane.example" CACHE STRING "Hosted backend base URL")
set(CORVANE_BACKEND_ANON_KEY "" CACHE STRING "Hosted backend public API key")
set(CORVANE_UPDATE_URL "https://updates.corvane.example" CACHE STRING "Update service base URL")
set(CORVANE_GEO_PRIMARY_URL "http://geo.corvane.example" CACHE STRING "Primary IP-geolocation service base URL")
set(CORVANE_GEO_FALLBACK_URL "https://geo2.corvane.example" CACHE STRING "Fallback IP-geolocation service base URL")
# The page's network monitor: a connectivity check answering 204 (timed, never read) and an HTTP
# test service with "/bytes/{n}" and "/post" that allows any origin. The page's policy admits
# exactly these two origins for its requests.
set(CORVANE_CONNECTIVITY_CHECK_URL "https://www.gstatic.com/generate_204" CACHE STRING "Connectivity check address (answers 204)")
set(CORVANE_SPEED_TEST_URL "https://httpbin.org" CACHE STRING "HTTP test service base URL (/bytes/{n}, /post)")
set(CORVANE_FILTER_LIST_BASE_URL "" CACHE STRING "When set, every filter list is fetched from this base URL + file name")

set(CORVANE_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings_defaults.hpp.in
               ${CORVANE_GENERATED_INCLUDE}/corvane/settings_defaults.hpp @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.hpp.in ${CORVANE_GENERATED_INCLUDE}/corvane/version.hpp @ONLY)
