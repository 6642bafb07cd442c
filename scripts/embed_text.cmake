# Writes the text of INPUT as a C++ raw string literal into OUTPUT, so a program carries a data
# file built in: cmake -DINPUT=file.json -DOUTPUT=file.inc -P embed_text.cmake
file(READ "${INPUT}" text)
string(FIND "${text}" ")qm_embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter and cannot be embedded")
endif()
file(WRITE "${OUTPUT}.tmp" "R\"qm_embedded(${text})qm_embedded\"\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
