# Writes OUT, a C++ file that holds the bytes of each of our sound files in
# DIR (start, stop, cancel, error .wav) as
# dictation::sounds::embedded::<name>_wav and its size.
set(text "// Made by the build from dictation/sounds; do not edit.\nnamespace dictation::sounds::embedded {\n")
foreach(name start stop cancel error)
  file(READ "${DIR}/${name}.wav" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "extern const unsigned char ${name}_wav[] = {${bytes}};\n")
  string(APPEND text "extern const unsigned long ${name}_wav_size = ${size};\n")
endforeach()
string(APPEND text "}  // namespace dictation::sounds::embedded\n")
file(WRITE "${OUT}" "${text}")
