# Stand-ins for outside servers that tests start as real programs on
# loopback. They land in the build folder, where tests find them through
# KELNO_TEST_BIN_DIR.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_executable(fake_hub ${CMAKE_SOURCE_DIR}/tests/fakes/fake_hub.cpp)
target_link_libraries(fake_hub PRIVATE PkgConfig::HTTPLIB OpenSSL::Crypto Threads::Threads)

add_executable(fake_proxy ${CMAKE_SOURCE_DIR}/tests/fakes/fake_proxy.cpp)
target_link_libraries(fake_proxy PRIVATE Threads::Threads)

add_executable(fake_llama_server ${CMAKE_SOURCE_DIR}/tests/fakes/fake_llama_server.cpp)
target_link_libraries(fake_llama_server PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)

add_executable(fake_model_list ${CMAKE_SOURCE_DIR}/tests/fakes/fake_model_list.cpp)
target_link_libraries(fake_model_list PRIVATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)

add_executable(fake_release_server ${CMAKE_SOURCE_DIR}/tests/fakes/fake_release_server.cpp)
target_link_libraries(fake_release_server PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# The engine tests make their own test authority and archives.
set(KELNO_TEST_LIBS_engine PkgConfig::LIBARCHIVE OpenSSL::Crypto)

# The server tests talk to the fake llama-server with the same HTTP library.
set(KELNO_TEST_LIBS_server PkgConfig::HTTPLIB)

# The test binaries that start fakes build them first. The test targets are
# made after this file is read, hence the deferred call.
set(KELNO_FAKES fake_hub fake_proxy fake_llama_server fake_model_list fake_release_server)
set(KELNO_FAKE_USERS net_tests server_tests engine_tests chat_tests downloader_tests)
function(kelno_fake_dependencies)
  foreach(user ${KELNO_FAKE_USERS})
    if(TARGET ${user})
      add_dependencies(${user} ${KELNO_FAKES})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL kelno_fake_dependencies)
