#include "base/text.h"

#include <cctype>

namespace kor {

std::string& to_lower(std::string& str) {
    for (char& c : str) {
        // The byte is taken as unsigned: tolower of a negative char is undefined.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return str;
}

}  // namespace kor
