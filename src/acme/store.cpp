// The ACME client's files: see store.h.
#include "acme/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Keeps small files in a private directory, reporting failures through err or a false return.
// acme_store_dir creates each missing level of the path in turn: "/var/acme" tries "/var", then
// "/var/acme". acme_store_write replaces a file by renaming a finished temporary over it, so
// acme_store_read sees either the old content or the new.
bool acme_store_dir(const std::string &dir, std::string *err) {
    if (dir.empty()) {
        *err = "no directory";
        return false;
    }
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *err = part + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err = dir + ": not a directory";
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        *err = dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool acme_store_write(const std::string &path, std::string_view data, std::string *err) {
    const size_t slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/", and a bare name gives ".".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = tmp + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        // write may take only part of the data, so the loop continues from done.
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == data.size() && fsync(fd) == 0;
    // close can overwrite errno, so the cause of a failed write or fsync is kept first.
    const int saved = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *err = path + ": " + std::strerror(ok ? errno : saved);
        unlink(tmp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself durable; the new file is already in place, so
    // the result stays true.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool acme_store_read(const std::string &path, std::string *out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out->append(buf, static_cast<size_t>(n));
        if (out->size() > (1u << 20)) break;
    }
    close(fd);
    // Only end of file leaves n at 0; a read error or stopping above 1 MiB returns false.
    return n == 0;
}

std::string acme_store_cert_path(const std::string &dir, std::string_view name) {
    return dir + "/" + std::string(name) + ".crt";
}

std::string acme_store_key_path(const std::string &dir, std::string_view name) {
    return dir + "/" + std::string(name) + ".key";
}
