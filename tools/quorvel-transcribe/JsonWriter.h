#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace quorvel::tools {

// Minimal JSON text builder: the caller writes the structure, this places commas and escapes strings.
class JsonWriter {
public:
    const std::string& str() const { return out_; }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    void key(std::string_view k) {
        separate();
        quoted(k);
        out_ += ':';
        needComma_ = false;
    }
    void string(std::string_view s) {
        separate();
        quoted(s);
        needComma_ = true;
    }
    void number(double v) {
        separate();
        if (std::isfinite(v)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.9g", v);
            out_ += buf;
        } else {
            out_ += "null";
        }
        needComma_ = true;
    }
    void integer(long long v) {
        separate();
        out_ += std::to_string(v);
        needComma_ = true;
    }
    void boolean(bool v) {
        separate();
        out_ += v ? "true" : "false";
        needComma_ = true;
    }

private:
    void separate() {
        if (needComma_)
            out_ += ',';
    }
    void open(char c) {
        separate();
        out_ += c;
        needComma_ = false;
    }
    void close(char c) {
        out_ += c;
        needComma_ = true;
    }
    void quoted(std::string_view s) {
        out_ += '"';
        for (unsigned char c : s) {
            switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out_ += buf;
                } else {
                    out_ += static_cast<char>(c);
                }
            }
        }
        out_ += '"';
    }

    std::string out_;
    bool needComma_ = false;
};

} // namespace quorvel::tools
