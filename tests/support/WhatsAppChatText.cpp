/*
 * Builds WhatsApp chat-export text line by line, locates the sample exports, and reads files
 * without moving their access times. ChatTextBuilder appends each line, followed by the chosen
 * line break, to one string. readFileNoAtime reads into a buffer sized from fstat and grows it
 * only if more bytes follow.
 */
#include "support/WhatsAppChatText.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Files.h"

namespace testsupport {

ChatTextBuilder& ChatTextBuilder::message(const std::string& header, const std::string& sender,
                                          const std::string& text) {
    text_ += header + " " + (sender.empty() ? text : sender + ": " + text) + lineBreak_;
    return *this;
}

ChatTextBuilder& ChatTextBuilder::line(const std::string& text) {
    text_ += text + lineBreak_;
    return *this;
}

std::string ChatTextBuilder::bracket(const std::string& date, const std::string& time) {
    return "[" + date + ", " + time + "]";
}

std::string ChatTextBuilder::dash(const std::string& date, const std::string& time) {
    return date + ", " + time + " -";
}

std::filesystem::path whatsAppSampleExports() {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::path(SNAPWARDEN_SHARED_DATA) / "whatsapp-exports";
    // The error_code form makes a missing or unreadable folder answer false instead of throwing.
    if (std::filesystem::is_directory(p, ec)) return p;
    // Outside CI the empty path lets callers skip quietly.
    if (std::getenv("CI")) ADD_FAILURE() << "missing sample data: " << p;
    return {};
}

std::string readFileNoAtime(const std::filesystem::path& path) {
    const int fd = platform::openNoAtime(path, O_RDONLY | O_CLOEXEC);
    // An open failure and an empty file both give an empty string.
    if (fd < 0) return {};
    // Read into a string of the file's size: no copy to grow it.
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    char more[65536];
    while (true) {
        if (used == out.size()) {  // the file grew: append what follows
            const ssize_t n = ::read(fd, more, sizeof more);
            if (n <= 0) break;
            out.append(more, static_cast<std::size_t>(n));
            used = out.size();
            continue;
        }
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Trims the buffer when the file shrank or a read failed partway, so only the bytes actually
    // read are returned.
    out.resize(used);
    return out;
}

}  // namespace testsupport
