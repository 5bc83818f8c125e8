// libFuzzer target for Safari's bookmarks property list: the bytes of a
// "Bookmarks.plist" through the parser and the walk. The run starts from seed
// files made by the property-list writer (binary and XML, folders, the Reading
// List, a deep chain). Anything but bookmarks or the refusal "it is not a
// bookmarks file" (a crash, another error, a sanitizer report, a bookmark
// without address or deeper than the walk allows) is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/stores/SafariModule.h"
#include "support/PlistWriter.h"

namespace {

using namespace testsupport::plist;
using platform::plist::Value;

Value leaf(const std::string& url, const std::string& title) {
    return dict({{"WebBookmarkType", str("WebBookmarkTypeLeaf")},
                 {"URLString", str(url)},
                 {"URIDictionary", dict({{"title", str(title)}})},
                 {"WebBookmarkUUID", str("U-" + title)}});
}

Value folder(const std::string& title, std::vector<Value> children) {
    return dict({{"WebBookmarkType", str("WebBookmarkTypeList")}, {"Title", str(title)}, {"Children", array(std::move(children))}});
}

std::vector<std::string> seeds() {
    Value deep = leaf("https://deep.example/", "deep");
    for (int i = 0; i < 70; ++i) deep = folder("d" + std::to_string(i), {deep});
    Value reading = leaf("https://read.example/", "read");
    reading.dict.emplace_back("ReadingList", dict({{"DateAdded", date(600000000.0)}}));
    const Value root = folder("", {folder("BookmarksBar", {leaf("https://bar.example/", "bar"), folder("Work", {leaf("https://w/", "w")})}),
                                   folder("BookmarksMenu", {leaf("https://menu.example/", "menu")}),
                                   folder("com.apple.ReadingList", {reading}), deep,
                                   folder("Stray", {leaf("https://s/", "s"), str("x")})});
    return {toBinaryPlist(root), toXMLPlist(root), toBinaryPlist(folder("", {}))};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Writes the seeds and hands them to libFuzzer with -seed_inputs.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    char folderName[] = "/tmp/bookmarks-seeds-XXXXXX";
    if (::mkdtemp(folderName) == nullptr) return 0;
    std::string list;
    int n = 0;
    for (const std::string& seed : seeds()) {
        const std::string path = std::string(folderName) + "/seed" + std::to_string(n++);
        std::ofstream(path, std::ios::binary) << seed;
        list += (list.empty() ? "" : ",") + path;
    }
    for (int i = 0; i < *argc; ++i) arguments.emplace_back((*argv)[i]);
    arguments.push_back("-seed_inputs=" + list);
    for (auto& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(arguments.size());
    *argv = pointers.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto bookmarks = vantor::SafariModule::parseBookmarksPlist(
            std::string_view(reinterpret_cast<const char*>(data), size), "Bookmarks.plist");
        for (const auto& b : bookmarks)
            if (b.url.empty() || b.folders.size() > 63 || (b.isReadingList && !b.folders.empty())) std::abort();
    } catch (const vantor::VantorError& e) {
        if (e.kind() != vantor::VantorError::Kind::unreadable || e.reason() != "it is not a bookmarks file") std::abort();
    }
    return 0;
}
