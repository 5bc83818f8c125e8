/*
 * Checks how WhatsAppParsedItem's fields behave as values. Its optional texts are compared, row by
 * row, with std::optional<std::string_view> for presence, comparison, value access and printing.
 * Its kind can be replaced without disturbing the flags stored beside it. Each test builds items
 * directly, with no parsing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "exhibit-engine/whatsapp/WhatsAppParse.h"

using namespace courtleaf;

namespace {

// The item's optional texts answer as std::optional<std::string_view> does,
// in the room of a view: each row is one value, compared with the same
// value held in a std::optional.
TEST(WhatsAppParsedItem, OptionalTextsAnswerAsStdOptional) {
    // The array gives the views a lasting address, and one row uses it with length 0 to tell an
    // empty view that has an address from one that has none.
    static const char kText[] = "Anna";
    struct Row {
        const char* what;
        std::optional<std::string_view> expected;
    };
    // Both empty rows must count as present and equal "", unlike the absent row.
    const Row rows[] = {
        {"absent", std::nullopt},
        {"present and empty, no address", std::string_view()},
        {"present and empty", std::string_view(kText, 0)},
        {"present", std::string_view(kText)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each check asks the same question of the view and of the std::optional and expects the
        // same answer.
        const OptionalTextView view = row.expected;
        EXPECT_EQ(view.has_value(), row.expected.has_value());
        EXPECT_EQ(static_cast<bool>(view), static_cast<bool>(row.expected));
        EXPECT_EQ(view == std::nullopt, row.expected == std::nullopt);
        EXPECT_EQ(view.value_or("none"), row.expected.value_or("none"));
        EXPECT_EQ(static_cast<std::optional<std::string_view>>(view), row.expected);
        EXPECT_EQ(view == "Anna", row.expected == "Anna");
        EXPECT_EQ(view == std::string("Anna"), row.expected == std::string("Anna"));
        EXPECT_EQ(view == "", row.expected == "");
        if (row.expected) {
            EXPECT_EQ(*view, *row.expected);
            EXPECT_EQ(view->size(), row.expected->size());
            EXPECT_EQ(view.value(), *row.expected);
        } else {
            // An absent text's value() throws std::bad_optional_access, as std::optional's does.
            EXPECT_THROW((void)view.value(), std::bad_optional_access);
        }
        // Every pair of rows is compared, 16 pairings in all, so == and != agree with
        // std::optional, including between the two empty rows.
        for (const Row& other : rows) {
            const OptionalTextView otherView = other.expected;
            EXPECT_EQ(view == otherView, row.expected == other.expected) << other.what;
            EXPECT_EQ(view != otherView, row.expected != other.expected) << other.what;
        }
        std::ostringstream printed;
        printed << view;
        // A present text prints in parentheses and an absent one as "(nullopt)".
        EXPECT_EQ(printed.str(), row.expected ? "(" + std::string(*row.expected) + ")" : "(nullopt)");
    }

    WhatsAppParsedItem item;
    // A default item has no sender.
    EXPECT_FALSE(item.sender);
    item.sender = "A";
    item.readerNote = std::string_view("earlier");
    item.attachmentName.emplace("photo.jpg");
    EXPECT_EQ(item.sender, "A");
    EXPECT_EQ(*item.readerNote, "earlier");
    EXPECT_EQ(item.attachmentName, std::optional<std::string_view>("photo.jpg"));
    // reset() and assigning std::nullopt both leave a text absent.
    item.sender.reset();
    item.readerNote = std::nullopt;
    EXPECT_EQ(item.sender, std::nullopt);
    EXPECT_FALSE(item.readerNote.has_value());
}

// The flags live in the room after the kind: setting the kind leaves them.
TEST(WhatsAppParsedItem, KindAndFlagsKeepEachOther) {
    WhatsAppParsedItem item;
    item.isEdited = item.markedText = item.minuteOnly = item.wasTruncated = true;
    // Setting a kind with a placeholder leaves the four flags set.
    item.kind = WhatsAppLineKind::mediaOmitted("image omitted");
    EXPECT_TRUE(item.isEdited && item.markedText && item.minuteOnly && item.wasTruncated);
    EXPECT_EQ(item.kind.kind, WhatsAppLineKind::Case::mediaOmitted);
    EXPECT_EQ(item.kind.placeholder, "image omitted");
    WhatsAppParsedItem copy = item;
    // Replacing the kind with one that has no placeholder also leaves the flags, and clearing a
    // flag afterwards leaves the kind's placeholder.
    copy.kind = WhatsAppLineKind::of(WhatsAppLineKind::Case::text);
    EXPECT_TRUE(copy.isEdited && copy.markedText && copy.minuteOnly && copy.wasTruncated);
    EXPECT_EQ(copy.kind, WhatsAppLineKind::of(WhatsAppLineKind::Case::text));
    item.isEdited = false;
    EXPECT_EQ(item.kind.placeholder, "image omitted");
}

}  // namespace
