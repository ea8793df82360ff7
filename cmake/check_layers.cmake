# Fails when a source file includes a header of a layer above its own.
# Run as a script: cmake -DKELNO_SRC=<src folder> -P check_layers.cmake
#
# Layers, lowest first: foundation, platform, core, the areas (every other
# folder of src/), the assembly (app), the shell (shell, assets) and the
# program entries (main). The console program (cli) sits above the areas but
# beside the assembly: it may not use the assembly or the shell.

function(kelno_layer folder out)
  if(folder STREQUAL "foundation")
    set(rank 0)
  elseif(folder STREQUAL "platform")
    set(rank 1)
  elseif(folder STREQUAL "core")
    set(rank 2)
  elseif(folder STREQUAL "app" OR folder STREQUAL "cli")
    set(rank 4)
  elseif(folder STREQUAL "shell" OR folder STREQUAL "assets")
    set(rank 5)
  elseif(folder STREQUAL "main")
    set(rank 6)
  else()
    set(rank 3)
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${KELNO_SRC} ${KELNO_SRC}/*.cpp ${KELNO_SRC}/*.hpp)
set(errors "")
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" folder "${file}")
  kelno_layer(${folder} own)
  file(STRINGS ${KELNO_SRC}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" target "${line}")
    if(NOT IS_DIRECTORY ${KELNO_SRC}/${target})
      continue()
    endif()
    kelno_layer(${target} theirs)
    set(bad FALSE)
    if(theirs GREATER own)
      set(bad TRUE)
    elseif(folder STREQUAL "cli" AND target STREQUAL "app")
      set(bad TRUE)
    endif()
    if(bad)
      string(APPEND errors "  src/${file}: ${line}\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "includes that reach a higher layer:\n${errors}")
endif()
