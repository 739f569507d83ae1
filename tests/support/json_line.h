// A strict reader of one JSON object (string keys; number, true, false, null, string or
// object values), for tests that read JSON Lines records back. No state; any thread.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kor::test {

struct json_value {
    enum kind_t { NUMBER, BOOLEAN, NUL, STRING, OBJECT };
    kind_t kind = NUL;
    double number = 0;
    bool boolean = false;
    // A string's value, a number as written, or an object's text (read it with
    // parse_json_object).
    std::string text;
};

using json_object = std::map<std::string, json_value>;

// The reader behind parse_json_object; one per line.
class json_reader {
public:
    explicit json_reader(std::string_view s) : s_(s) {}

    std::optional<json_object> object() {
        auto out = object_here();
        skip_space();
        if (!out || pos_ != s_.size()) {
            return std::nullopt;
        }
        return out;
    }

private:
    // The object that starts at the reading position (after blanks); the position ends
    // just behind it.
    std::optional<json_object> object_here() {
        json_object out;
        skip_space();
        if (!take('{')) {
            return std::nullopt;
        }
        skip_space();
        if (!take('}')) {
            do {
                skip_space();
                auto key = string();
                skip_space();
                if (!key || !take(':')) {
                    return std::nullopt;
                }
                skip_space();
                auto v = value();
                if (!v || !out.emplace(*key, *v).second) {
                    return std::nullopt;  // bad value or a duplicate key
                }
                skip_space();
            } while (take(','));
            if (!take('}')) {
                return std::nullopt;
            }
        }
        return out;
    }

    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_word(std::string_view w) {
        if (s_.substr(pos_, w.size()) == w) {
            pos_ += w.size();
            return true;
        }
        return false;
    }
    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) {
            ++pos_;
        }
    }
    bool digit() const {
        return pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])) != 0;
    }
    bool digits() {
        if (!digit()) {
            return false;
        }
        while (digit()) {
            ++pos_;
        }
        return true;
    }
    std::optional<std::string> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        std::string out;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') {
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) {
                return std::nullopt;
            }
            const char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                default:
                    return std::nullopt;  // \u and the rest: not needed by our records
            }
        }
        return std::nullopt;
    }
    std::optional<json_value> value() {
        json_value v;
        if (pos_ < s_.size() && s_[pos_] == '"') {
            auto text = string();
            if (!text) {
                return std::nullopt;
            }
            v.kind = json_value::STRING;
            v.text = *text;
            return v;
        }
        if (take_word("true") || take_word("false")) {
            v.kind = json_value::BOOLEAN;
            v.boolean = s_[pos_ - 1] == 'e' && s_[pos_ - 2] == 'u';
            return v;
        }
        if (take_word("null")) {
            return v;
        }
        if (pos_ < s_.size() && s_[pos_] == '{') {
            const size_t begin = pos_;
            if (!object_here()) {
                return std::nullopt;
            }
            v.kind = json_value::OBJECT;
            v.text = std::string(s_.substr(begin, pos_ - begin));
            return v;
        }
        const size_t begin = pos_;
        take('-');
        if (take('0')) {
            if (digit()) {
                return std::nullopt;  // no leading zeros
            }
        } else if (!digits()) {
            return std::nullopt;
        }
        if (take('.') && !digits()) {
            return std::nullopt;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return std::nullopt;
            }
        }
        v.kind = json_value::NUMBER;
        v.text = std::string(s_.substr(begin, pos_ - begin));
        v.number = std::strtod(v.text.c_str(), nullptr);
        return v;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// The object on `line`, or nullopt when the line is not exactly one JSON object (of the
// kinds above: no arrays).
inline std::optional<json_object> parse_json_object(std::string_view line) {
    return json_reader(line).object();
}

}  // namespace kor::test
