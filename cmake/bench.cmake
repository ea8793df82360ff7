# Benchmarks: built on demand (`make bench-…`), never by the default build.
add_executable(chat_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/benchmarks/chat_bench.cpp)
target_link_libraries(chat_bench PRIVATE kelno_app PkgConfig::CURL nlohmann_json::nlohmann_json)
add_dependencies(chat_bench fake_llama_server)

add_executable(download_bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/benchmarks/download_bench.cpp)
target_link_libraries(download_bench PRIVATE kelno_app)
add_dependencies(download_bench fake_hub)

# The GGUF header reader against damaged files (`make fuzz-gguf`): the reader
# and the summary are compiled into the driver itself, with AddressSanitizer
# and UBSan.
add_executable(gguf_fuzz EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/benchmarks/gguf_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/src/model_lab/gguf.cpp ${CMAKE_SOURCE_DIR}/src/model_lab/gguf_summary.cpp
  ${CMAKE_SOURCE_DIR}/src/foundation/utf8.cpp)
target_include_directories(gguf_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(gguf_fuzz PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
target_link_options(gguf_fuzz PRIVATE -fsanitize=address,undefined)
target_link_libraries(gguf_fuzz PRIVATE kelno_foundation)
