# Benchmarks: built on demand (`make bench-…`), never by the default build.
add_executable(chat_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/benchmarks/chat_bench.cpp)
target_link_libraries(chat_bench PRIVATE kelno_app PkgConfig::CURL nlohmann_json::nlohmann_json)
add_dependencies(chat_bench fake_llama_server)

add_executable(download_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/benchmarks/download_bench.cpp)
target_link_libraries(download_bench PRIVATE kelno_app)
add_dependencies(download_bench fake_hub)
