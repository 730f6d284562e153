# Run by `cmake --install`: writes the desktop entry for links of our scheme,
# its Exec naming the program where this install puts it under the prefix
# the install was given, into the tree staged under DESTDIR when that is set.
# Set before: quellon_entry_template (the entry with @QUELLON_DESKTOP_EXEC@
# where the program goes) and quellon_entry_folder (where entries go: below
# the prefix, or absolute).
set(program "${CMAKE_INSTALL_PREFIX}/lib/quellon/quellon")
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "the install prefix cannot be written into a desktop entry: ${CMAKE_INSTALL_PREFIX}")
endif()
# An argument as desktop entries want it: quoted when it holds a character
# their parser reserves, with \, ", ` and $ escaped inside the quotes; % is
# doubled; then the key's own escaping doubles each backslash.
set(exec "${program}")
if(exec MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")

file(READ "${quellon_entry_template}" entry)
string(REPLACE "@QUELLON_DESKTOP_EXEC@" "${exec}" entry "${entry}")
if(IS_ABSOLUTE "${quellon_entry_folder}")
  set(entry_file "${quellon_entry_folder}/quellon.desktop")
else()
  set(entry_file "${CMAKE_INSTALL_PREFIX}/${quellon_entry_folder}/quellon.desktop")
endif()
message(STATUS "Installing: $ENV{DESTDIR}${entry_file}")
file(WRITE "$ENV{DESTDIR}${entry_file}" "${entry}")
file(CHMOD "$ENV{DESTDIR}${entry_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry_file}")
