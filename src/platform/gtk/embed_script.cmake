# Writes the script INPUT into OUTPUT as the C++ text constant twk::NAME:
# scripts stay .js files that can be read and linted as scripts.
#   cmake -DINPUT=file.js -DOUTPUT=file.cpp -DNAME=k_name -P embed_script.cmake
file(READ ${INPUT} body)
string(FIND "${body}" ")twkjs\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} holds the raw string's closing sequence")
endif()
file(WRITE ${OUTPUT}.tmp
    "// Generated from ${INPUT}.\nnamespace twk {\nextern const char* const ${NAME};\n"
    "const char* const ${NAME} = R\"twkjs(${body})twkjs\";\n} // namespace twk\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
