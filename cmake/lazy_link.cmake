# quellon_lazy_link(TARGET NAME...)
#
# Links the program TARGET so that the shared libraries (link names, as in
# -lNAME) are loaded on the first call into them instead of at start-up:
# each function of theirs that the program's static libraries call gets a
# small stub in the program (cmake/lazy_link_stubs.sh, base/lazy_link.cpp),
# and the libraries themselves drop out of the program's needed list
# (--as-needed). A library whose data (not functions) the program uses stays
# needed and is simply loaded at start as before. Neither the callers nor
# their sources change.
# The stubs are x86-64 code; elsewhere the libraries are linked as usual.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUELLON_LAZY_LINK_SUPPORTED TRUE)
else()
  set(QUELLON_LAZY_LINK_SUPPORTED FALSE)
endif()

function(quellon_lazy_link target)
  if(NOT QUELLON_LAZY_LINK_SUPPORTED)
    return()
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/base/lazy_link.cpp)
  target_link_options(${target} PRIVATE LINKER:--as-needed)
  # The stubs are chosen from what the static libraries call, so they are
  # made once every target is known, at the end of the top folder. (A
  # deferred call reads its arguments when it runs, so they are spelled out
  # now.)
  list(JOIN ARGN " " names)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL _quellon_lazy_link_stubs ${target} ${names})")
endfunction()

# The target's own static libraries, direct and indirect.
function(_quellon_lazy_link_archives target out)
  set(seen "")
  set(archives "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    get_target_property(direct ${current} LINK_LIBRARIES)
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS direct interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(NOT TARGET "${item}" OR item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${item})
      get_target_property(imported ${item} IMPORTED)
      get_target_property(type ${item} TYPE)
      if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
        list(APPEND archives ${item})
        list(APPEND queue ${item})
      endif()
    endforeach()
  endwhile()
  set(${out} ${archives} PARENT_SCOPE)
endfunction()

# Runs in the top folder: the stubs are made by a target of that folder and
# compiled into TARGET.
function(_quellon_lazy_link_stubs target)
  _quellon_lazy_link_archives(${target} archives)
  set(files "")
  foreach(archive IN LISTS archives)
    list(APPEND files $<TARGET_FILE:${archive}>)
  endforeach()
  set(stubs "")
  foreach(name IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "lib${name}" id)
    find_library(QUELLON_LAZY_${id}_FILE NAMES ${name} REQUIRED)
    set(out ${CMAKE_BINARY_DIR}/lazy_link/${target}/${id}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/lazy_link_stubs.sh ${out} ${id} ${QUELLON_LAZY_${id}_FILE}
              ${CMAKE_NM} ${CMAKE_OBJDUMP} ${files}
      DEPENDS ${PROJECT_SOURCE_DIR}/cmake/lazy_link_stubs.sh ${QUELLON_LAZY_${id}_FILE} ${archives}
      COMMENT "Lazy-link stubs for lib${name}"
      VERBATIM)
    list(APPEND stubs ${out})
  endforeach()
  add_custom_target(${target}_lazy_link_stubs DEPENDS ${stubs})
  add_dependencies(${target} ${target}_lazy_link_stubs)
  set_source_files_properties(${stubs} TARGET_DIRECTORY ${target} PROPERTIES GENERATED TRUE)
  target_sources(${target} PRIVATE ${stubs})
endfunction()
