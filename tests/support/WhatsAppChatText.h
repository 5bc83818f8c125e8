#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Chat-export texts for the WhatsApp reader's tests, benchmarks and the
// facade's WhatsApp road: a builder for header lines in many styles and the
// real sample exports.
namespace testsupport {

class ChatTextBuilder {
public:
    // Line break written after every line: "\n", "\r\n" or "\r".
    explicit ChatTextBuilder(std::string lineBreak = "\n") : lineBreak_(std::move(lineBreak)) {}

    // One message line: header as written, then "Sender: text" (or the bare
    // text for a system line when sender is empty).
    ChatTextBuilder& message(const std::string& header, const std::string& sender, const std::string& text);
    // A line of its own (a continuation of the message above, or anything).
    ChatTextBuilder& line(const std::string& text);
    // Headers of common phone styles.
    static std::string bracket(const std::string& date, const std::string& time);  // "[date, time]"
    static std::string dash(const std::string& date, const std::string& time);     // "date, time -"

    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

private:
    std::string lineBreak_;
    std::string text_;
};

// The folder of real sample exports, or empty (a failure under CI).
std::filesystem::path whatsAppSampleExports();
// A file read without touching its access time.
std::string readFileNoAtime(const std::filesystem::path& path);

}  // namespace testsupport
