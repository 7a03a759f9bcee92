# DT.COM, the real-mode DOS program: the core sources and include paths that every backend
# uses, compiled with the system g++ as 16-bit code (-m16) and linked with ld into a flat
# tiny-model .COM. libgcc and libstdc++ are 32-bit protected-mode code and are never linked,
# so a link that leaves any symbol undefined is refused (cmake/dos_link.cmake).
#
# The compiler flags of the host build (sanitizers, -O3) never reach these objects: each is
# one custom command with the flags below and nothing else.

find_program(DT_DOS_CXX NAMES g++ DOC "g++ that builds -m16 real-mode code for DT.COM")
find_program(DT_DOS_LD NAMES ld)
find_program(DT_DOS_NM NAMES nm)
find_program(DT_DOS_OBJCOPY NAMES objcopy)

set(DT_DOS_DIR ${CMAKE_SOURCE_DIR}/src/platform/dos)
set(DT_DOS_OUT ${CMAKE_BINARY_DIR}/dos)
set(DT_DOS_BACKEND_SOURCES
  src/platform/dos/format.cpp
  src/platform/dos/heap.cpp
  src/platform/dos/services.cpp
  src/platform/dos/startup.cpp
  src/platform/dos/string.cpp
  src/platform/dos/start.S)

execute_process(COMMAND ${DT_DOS_CXX} -print-file-name=include
                OUTPUT_VARIABLE dt_dos_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(DT_DOS_CXXFLAGS -std=c++20 -m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti
  -fno-pic -fno-pie -fno-asynchronous-unwind-tables -fno-stack-protector
  -fno-threadsafe-statics -fno-tree-loop-distribute-patterns -mpreferred-stack-boundary=2
  -ffunction-sections -fdata-sections -Wall -Wextra -Werror=format
  -nostdinc -isystem ${dt_dos_gcc_include} -I${DT_DOS_DIR}/include -I${DT_DOS_DIR})
foreach(dir ${DT_CORE_INCLUDE_DIRS})
  list(APPEND DT_DOS_CXXFLAGS -I${CMAKE_SOURCE_DIR}/${dir})
endforeach()

# The object of one source (relative to the source root), compiled once for every .COM.
function(dt_dos_object source out_var)
  set(object ${DT_DOS_OUT}/obj/${source}.o)
  get_filename_component(object_dir ${object} DIRECTORY)
  file(MAKE_DIRECTORY ${object_dir})
  if(source MATCHES "\\.S$")
    set(command ${DT_DOS_CXX} -m16 -c ${CMAKE_SOURCE_DIR}/${source} -o ${object})
  else()
    set(command ${DT_DOS_CXX} ${DT_DOS_CXXFLAGS} -MD -MF ${object}.d
        -c ${CMAKE_SOURCE_DIR}/${source} -o ${object})
  endif()
  get_property(done GLOBAL PROPERTY dt_dos_object_${source} SET)
  if(NOT done)
    set_property(GLOBAL PROPERTY dt_dos_object_${source} TRUE)
    if(source MATCHES "\\.S$")
      add_custom_command(OUTPUT ${object} COMMAND ${command}
        DEPENDS ${CMAKE_SOURCE_DIR}/${source} COMMENT "DOS object ${source}" VERBATIM)
    else()
      add_custom_command(OUTPUT ${object} COMMAND ${command}
        DEPENDS ${CMAKE_SOURCE_DIR}/${source} DEPFILE ${object}.d
        COMMENT "DOS object ${source}" VERBATIM)
    endif()
  endif()
  set(${out_var} ${object} PARENT_SCOPE)
endfunction()

# The backend's objects belong to one target, which every .COM waits for, so that parallel
# builds of several .COM files never compile the same object twice at once.
set(dt_dos_backend_objects)
foreach(source ${DT_DOS_BACKEND_SOURCES})
  dt_dos_object(${source} object)
  list(APPEND dt_dos_backend_objects ${object})
endforeach()
add_custom_target(dos-backend DEPENDS ${dt_dos_backend_objects})

# dt_dos_program(<target> <NAME.COM> <source>...): NAME.COM from the DOS backend and the
# `source`s (relative to the source root), in the build directory's dos/ folder, built by the
# new target `target`, which is part of the default build.
function(dt_dos_program target com)
  set(objects)
  foreach(source ${ARGN})
    dt_dos_object(${source} object)
    list(APPEND objects ${object})
  endforeach()
  list(APPEND objects ${dt_dos_backend_objects})
  set(output ${DT_DOS_OUT}/${com})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DLD=${DT_DOS_LD} -DNM=${DT_DOS_NM} -DOBJCOPY=${DT_DOS_OBJCOPY}
            -DSCRIPT=${DT_DOS_DIR}/com.ld -DOUTPUT=${output} "-DOBJECTS=${objects}"
            -P ${CMAKE_SOURCE_DIR}/cmake/dos_link.cmake
    DEPENDS ${objects} ${DT_DOS_DIR}/com.ld ${CMAKE_SOURCE_DIR}/cmake/dos_link.cmake
    COMMENT "Linking ${com}" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
  add_dependencies(${target} dos-backend)
endfunction()
