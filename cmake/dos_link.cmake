# Links one .COM (cmake -P): an ELF image by the linker script, refused if anything is left
# undefined, then its flat binary. Prints the size of the .COM.
#   -DLD= -DNM= -DOBJCOPY= -DSCRIPT=com.ld -DOUTPUT=<dir>/NAME.COM -DOBJECTS=<list>
get_filename_component(dir ${OUTPUT} DIRECTORY)
get_filename_component(stem ${OUTPUT} NAME_WE)
set(elf ${dir}/${stem}.elf)
file(MAKE_DIRECTORY ${dir})
execute_process(
  COMMAND ${LD} -m elf_i386 -nostdlib --gc-sections --no-warn-rwx-segments -T ${SCRIPT}
          -Map=${dir}/${stem}.map -o ${elf} ${OBJECTS}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OUTPUT}: link failed")
endif()
execute_process(COMMAND ${NM} -u ${elf} OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT undefined STREQUAL "")
  file(REMOVE ${elf})
  message(FATAL_ERROR "${OUTPUT}: undefined symbols (nothing may come from libgcc or libstdc++):\n${undefined}")
endif()
execute_process(COMMAND ${OBJCOPY} -O binary ${elf} ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OUTPUT}: objcopy failed")
endif()
file(SIZE ${OUTPUT} size)
message("${OUTPUT}: ${size} bytes")
