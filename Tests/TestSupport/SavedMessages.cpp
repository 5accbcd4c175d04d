/*
 * Splits a file of length-prefixed messages into strings.
 */
#include "TestSupport/SavedMessages.h"

#include <fstream>
#include <iterator>

namespace tessaray::testing {

std::vector<std::string> savedMessages(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::vector<std::string> messages;
    // The bytes 0 0 0 2 'h' 'i' give length 2 and the message "hi", and move `at` by 6. A missing
    // file gives no messages.
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        std::size_t length = 0;
        for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
        messages.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    return messages;
}

}  // namespace tessaray::testing
