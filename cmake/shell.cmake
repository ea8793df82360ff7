# The window program.
add_executable(kelno src/main/kelno_main.cpp)
target_link_libraries(kelno PRIVATE kelno_core)
