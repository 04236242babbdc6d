# Turns the file IN into a C++ source OUT that defines the bytes as a string_view.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT} "#include <string_view>\nnamespace ombrix::hub {\nstatic const char kSeedBytes[] = {${body} 0};\nextern const std::string_view kSeedJson{kSeedBytes, sizeof(kSeedBytes) - 1};\n}\n")
