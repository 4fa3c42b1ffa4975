# cmake -DSRC=<module.cpp> -DNAME=<dotted name> -DOUT=<doc.cpp> -P module_doc.cmake
#
# Writes the module's docstring, the text of the source file's header
# comment (its leading `//` lines), as the C string `hn_module_doc`.  A
# header starting with "<dotted name>: " loses that prefix and begins with a
# capital.  OUT is rewritten only when the text changed.
file(READ "${SRC}" text)
string(REGEX MATCH "^(//[^\n]*\n)+" header "${text}")
string(REGEX REPLACE "(^|\n)//[ ]?" "\\1" doc "${header}")
string(STRIP "${doc}" doc)
string(REPLACE "." "\\." name_re "${NAME}")
string(REGEX REPLACE "^${name_re}: " "" doc "${doc}")
if(doc)
  string(SUBSTRING "${doc}" 0 1 first)
  string(SUBSTRING "${doc}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(doc "${first}${rest}")
endif()
string(REPLACE "\\" "\\\\" doc "${doc}")
string(REPLACE "\"" "\\\"" doc "${doc}")
string(REPLACE "?" "\\?" doc "${doc}")
string(REPLACE "\n" "\\n\"\n    \"" doc "${doc}")
set(content "// Generated from the header comment of ${SRC}.\nextern \"C\" const char hn_module_doc[] =\n    \"${doc}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
