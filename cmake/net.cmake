# The core's outside connections: the HTTP client is built on libcurl.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(kelno_areas PRIVATE PkgConfig::CURL)
