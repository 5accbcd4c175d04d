# Writes OUTPUT, a C++ source that defines FUNCTION (a `const std::string& ()` in namespace
# tessaray, declared in HEADER) returning the bytes of INPUT.
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," content "${content}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}" "// Made from ${name} at build time.
#include \"${HEADER}\"

namespace tessaray {
namespace {
constexpr unsigned char bytes[] = {${content}};
}  // namespace

const std::string& ${FUNCTION}() {
    static const std::string text(reinterpret_cast<const char*>(bytes), sizeof bytes);
    return text;
}

}  // namespace tessaray
")
