#pragma once
// A strict reader of one JSON document (RFC 8259), for checking what
// kelvaro-cli prints with --json without a library: every value, escapes
// and surrogate pairs to UTF-8, and a refusal of anything else, with where.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"

namespace kdtest {

// A tagged value: `type` says which field holds the content, and the other fields keep their
// defaults.
struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string string; // UTF-8
    std::vector<Json> array;
    // A map, so keys() comes back sorted by bytes and a repeated key can be detected while
    // parsing.
    std::map<std::string, Json> object; // keys in byte order

    bool isNull() const { return type == Type::Null; }
    bool isArray() const { return type == Type::Array; }
    bool isObject() const { return type == Type::Object; }
    bool isBool(bool b) const { return type == Type::Bool && boolean == b; }
    // The number, or `fallback` for any other kind of value.
    double toDouble(double fallback = 0) const { return type == Type::Number ? number : fallback; }
    // The string, or "" for any other kind of value.
    std::string toString() const { return type == Type::String ? string : std::string(); }
    bool contains(const std::string& key) const { return object.count(key) != 0; }
    // A member, or null when there is none.
    const Json& operator[](const std::string& key) const
    {
        // One shared null for every missing key, so j["a"]["b"] on a missing "a" yields null and
        // the reference stays valid.
        static const Json none;
        auto it = object.find(key);
        return it == object.end() ? none : it->second;
    }
    // at() throws std::out_of_range for an index past the end.
    const Json& operator[](size_t i) const { return array.at(i); }
    std::vector<std::string> keys() const
    {
        std::vector<std::string> k;
        for (const auto& [key, value] : object)
            k.push_back(key);
        return k;
    }
};

class JsonReader {
public:
    // The document in `text`; false with `error` saying what and where.
    static bool parse(std::string_view text, Json& out, std::string& error)
    {
        JsonReader r(text);
        // On failure the message gets the byte offset where reading stopped.
        if (!r.value(out, 0))
            return error = r.error_ + " at byte " + std::to_string(r.at_), false;
        // Whitespace may trail the document; anything else fails, so "1 2" fails at byte 2.
        r.space();
        if (r.at_ != text.size())
            return error = "text after the document at byte " + std::to_string(r.at_), false;
        return true;
    }

private:
    explicit JsonReader(std::string_view text) : s_(text) {}

    bool fail(const char* what)
    {
        error_ = what;
        return false;
    }
    void space()
    {
        // Only the four characters JSON counts as whitespace are skipped.
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    bool word(std::string_view w)
    {
        // substr stops at the end of the text, so a cut "nul" fails instead of reading past it.
        if (s_.substr(at_, w.size()) != w)
            return fail("unknown word");
        at_ += w.size();
        return true;
    }

    bool value(Json& v, int depth)
    {
        // A value nested more than 64 containers deep is refused, which bounds the recursion on
        // deep input.
        if (depth > 64)
            return fail("nested too deeply");
        space();
        if (at_ >= s_.size())
            return fail("missing value");
        const char c = s_[at_];
        // The first character picks the kind; anything else falls through to number(), which
        // reports "not a value".
        if (c == 'n')
            return v.type = Json::Type::Null, word("null");
        if (c == 't')
            return v.type = Json::Type::Bool, v.boolean = true, word("true");
        if (c == 'f')
            return v.type = Json::Type::Bool, v.boolean = false, word("false");
        if (c == '"')
            return v.type = Json::Type::String, string(v.string);
        if (c == '[') {
            v.type = Json::Type::Array;
            ++at_;
            space();
            // An empty array is accepted only right after '['; in "[1,]" the value after the comma
            // sees ']' and fails as "not a value".
            if (at_ < s_.size() && s_[at_] == ']')
                return ++at_, true;
            for (;;) {
                // The element is appended first and parsed in place.
                v.array.emplace_back();
                if (!value(v.array.back(), depth + 1))
                    return false;
                space();
                if (at_ < s_.size() && s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < s_.size() && s_[at_] == ']')
                    return ++at_, true;
                return fail("expected ',' or ']'");
            }
        }
        if (c == '{') {
            v.type = Json::Type::Object;
            ++at_;
            space();
            if (at_ < s_.size() && s_[at_] == '}')
                return ++at_, true;
            for (;;) {
                space();
                std::string key;
                // A key must be a string; when string() itself failed, its own message is kept and
                // not overwritten.
                if (at_ >= s_.size() || s_[at_] != '"' || !string(key))
                    return error_.empty() ? fail("expected a key") : false;
                // {"a":1,"a":2} is refused.
                if (v.object.count(key))
                    return fail("a key twice");
                space();
                if (at_ >= s_.size() || s_[at_] != ':')
                    return fail("expected ':'");
                ++at_;
                // operator[] inserts a null member that the value is then parsed into.
                if (!value(v.object[key], depth + 1))
                    return false;
                space();
                if (at_ < s_.size() && s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < s_.size() && s_[at_] == '}')
                    return ++at_, true;
                return fail("expected ',' or '}'");
            }
        }
        v.type = Json::Type::Number;
        return number(v.number);
    }

    bool digits()
    {
        const size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
            ++at_;
        // True only when at least one digit was read.
        return at_ > from;
    }

    bool number(double& n)
    {
        const size_t from = at_;
        if (at_ < s_.size() && s_[at_] == '-')
            ++at_;
        // A lone 0 takes the place of the digits, so "01" reads as 0 and the 1 is then refused as
        // text after the value.
        if (at_ < s_.size() && s_[at_] == '0')
            ++at_;
        else if (!digits())
            return fail("not a value");
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits())
                return fail("no digits after '.'");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-'))
                ++at_;
            if (!digits())
                return fail("no digits in the exponent");
        }
        // The grammar is already checked, so strtod sees a valid literal; it is copied because the
        // view has no terminating zero.
        n = std::strtod(std::string(s_.substr(from, at_ - from)).c_str(), nullptr);
        return true;
    }

    bool hex4(uint32_t& u)
    {
        // Exactly four hex digits of either case: "00e9" gives 233.
        if (s_.size() - at_ < 4)
            return fail("short \\u escape");
        u = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[at_++];
            const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0)
                return fail("bad \\u escape");
            u = u * 16 + uint32_t(d);
        }
        return true;
    }

    static void put(std::string& out, uint32_t cp) { kd::AppendUtf8(out, char32_t(cp)); }

    // A string's bytes must be UTF-8, with no raw control character.
    bool utf8(std::string& out)
    {
        // A sequence length of 0 is taken as bytes that are not UTF-8; otherwise one whole
        // sequence is copied.
        const size_t len = kd::Utf8SequenceLength(s_.substr(at_));
        if (len == 0)
            return fail("not UTF-8");
        out.append(s_.substr(at_, len));
        at_ += len;
        return true;
    }

    bool string(std::string& out)
    {
        // Callers only enter here with at_ on the quote.
        ++at_; // the opening quote
        for (;;) {
            if (at_ >= s_.size())
                return fail("unterminated string");
            const char c = s_[at_];
            if (c == '"')
                return ++at_, true;
            // Bytes below 0x20 must come escaped.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("raw control character in a string");
            if (c != '\\') {
                if (!utf8(out))
                    return false;
                continue;
            }
            if (++at_ >= s_.size())
                return fail("unterminated escape");
            const char e = s_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t u = 0;
                if (!hex4(u))
                    return false;
                if (u >= 0xD800 && u <= 0xDBFF) {
                    uint32_t low = 0;
                    if (s_.substr(at_, 2) != "\\u" || (at_ += 2, !hex4(low)) || low < 0xDC00 || low > 0xDFFF)
                        return fail("a lone surrogate");
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    return fail("a lone surrogate");
                }
                put(out, u);
                break;
            }
            default: return fail("unknown escape");
            }
        }
    }

    // A view only: the text must outlive the reader, which parse keeps within one call.
    std::string_view s_;
    size_t at_ = 0;
    std::string error_;
};

} // namespace kdtest
