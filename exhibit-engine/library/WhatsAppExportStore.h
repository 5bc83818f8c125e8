#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppExportSource.h"

// The imported WhatsApp exports of one library by entry id, in order of first
// registration. Unlike the open sources it takes no leases: a source removed
// or replaced is closed at once (after the lock is released, on the caller's
// thread). Written over any source type that answers entryID() and close();
// the library's store holds the parsed export sources.
namespace courtleaf {

template <class Source>
class ExportSourceStore {
public:
    // Registers under the source's id; an earlier source there is replaced in
    // place (its position kept) and closed.
    void insert(std::shared_ptr<Source> source) {
        std::shared_ptr<Source> replaced;
        {
            std::lock_guard guard(lock_);
            const std::string id = source->entryID();
            auto found = items_.find(id);
            if (found == items_.end()) {
                items_.emplace(id, std::move(source));
                order_.push_back(id);
            } else {
                replaced = std::exchange(found->second, std::move(source));
            }
        }
        if (replaced) replaced->close();
    }

    std::shared_ptr<Source> lookup(const std::string& entryID) const {
        std::lock_guard guard(lock_);
        auto found = items_.find(entryID);
        return found == items_.end() ? nullptr : found->second;
    }

    void remove(const std::string& entryID) {
        std::shared_ptr<Source> removed;
        {
            std::lock_guard guard(lock_);
            auto found = items_.find(entryID);
            if (found == items_.end()) return;
            removed = std::move(found->second);
            items_.erase(found);
            std::erase(order_, entryID);
        }
        removed->close();
    }

    std::vector<std::shared_ptr<Source>> all() const {
        std::lock_guard guard(lock_);
        std::vector<std::shared_ptr<Source>> list;
        list.reserve(order_.size());
        for (const auto& id : order_) list.push_back(items_.at(id));
        return list;
    }

    void closeAll() {
        std::map<std::string, std::shared_ptr<Source>> taken;
        {
            std::lock_guard guard(lock_);
            taken.swap(items_);
            order_.clear();
        }
        for (auto& [id, source] : taken) source->close();
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Source>> items_;
    std::vector<std::string> order_;
};

// The imported exports of one library.
class WhatsAppExportStore : public ExportSourceStore<WhatsAppExportSource> {};

}  // namespace courtleaf
