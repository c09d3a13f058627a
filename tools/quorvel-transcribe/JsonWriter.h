/*
 * Builds JSON text in one string as the caller calls the begin, end, key and value methods in
 * document order; the caller must keep brackets balanced and put keys only inside objects. One
 * flag carries state between calls: values and closing brackets set it, keys and opening brackets
 * clear it, and everything except a closer writes a comma first when it is set. For example
 * beginObject, key("a"), integer(1), key("b"), boolean(true), endObject gives {"a":1,"b":true}.
 */
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace quorvel::tools {

// Minimal JSON text builder: the caller writes the structure, this places commas and escapes strings.
class JsonWriter {
public:
    const std::string& str() const { return m_out; }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void key(std::string_view k) {
        separate();
        quoted(k);
        m_out += ':';
        // Cleared so the value after the colon gets no comma.
        m_needComma = false;
    }
    void string(std::string_view s) {
        separate();
        quoted(s);
        m_needComma = true;
    }
    void number(double v) {
        separate();
        if (std::isfinite(v)) {
            char buf[32];
            // Up to nine significant digits, so 0.1f widened to double prints as 0.100000001; NaN
            // and infinities become null because JSON has no literal for them.
            std::snprintf(buf, sizeof buf, "%.9g", v);
            m_out += buf;
        } else {
            m_out += "null";
        }
        m_needComma = true;
    }
    void integer(long long v) {
        separate();
        m_out += std::to_string(v);
        m_needComma = true;
    }
    void boolean(bool v) {
        separate();
        m_out += v ? "true" : "false";
        m_needComma = true;
    }

private:
    void separate() {
        if (m_needComma)
            m_out += ',';
    }
    void open(char c) {
        separate();
        m_out += c;
        m_needComma = false;
    }
    void close(char c) {
        m_out += c;
        m_needComma = true;
    }
    void quoted(std::string_view s) {
        m_out += '"';
        // Bytes are walked as unsigned so those of 0x80 and above, such as UTF-8 sequences, are
        // copied unchanged instead of comparing below 0x20.
        for (unsigned char c : s) {
            switch (c) {
            case '"':
                m_out += "\\\"";
                break;
            case '\\':
                m_out += "\\\\";
                break;
            case '\n':
                m_out += "\\n";
                break;
            case '\r':
                m_out += "\\r";
                break;
            case '\t':
                m_out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    m_out += buf;
                } else {
                    m_out += static_cast<char>(c);
                }
            }
        }
        m_out += '"';
    }

    std::string m_out;
    bool m_needComma = false;
};

} // namespace quorvel::tools
