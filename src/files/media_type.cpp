// Media types of served files: see media_type.h.
#include "files/media_type.h"

#include <cstring>
#include <string_view>

#include "http/http.h"
#include "http/syntax.h"

namespace {

struct MediaType {
    std::string_view ext;  // lower case
    const char *type;
};

// What http_mime_type does not know. A module script served as anything but
// a JavaScript type is refused by browsers, and so is a text track that is
// not text/vtt; the image, audio and font types let browsers take the files
// without sniffing.
constexpr MediaType kTypes[] = {
    {"mjs", "text/javascript"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"apng", "image/apng"},
    {"opus", "audio/ogg"},
    {"flac", "audio/flac"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"otf", "font/otf"},
    {"vtt", "text/vtt"},
};

constexpr size_t longest_ext() {
    size_t n = 0;
    for (const MediaType &m : kTypes) n = m.ext.size() > n ? m.ext.size() : n;
    return n;
}

}  // namespace

const char *files_media_type(const char *path) {
    const char *dot = path != nullptr ? std::strrchr(path, '.') : nullptr;
    if (dot != nullptr) {
        char ext[longest_ext()];
        size_t n = 0;
        const char *s = dot + 1;
        for (; *s != '\0' && n < sizeof ext; ++s) ext[n++] = http_lower_ascii(*s);
        if (*s == '\0') {
            const std::string_view e(ext, n);
            for (const MediaType &m : kTypes)
                if (m.ext == e) return m.type;
        }
    }
    return http_mime_type(path);
}
