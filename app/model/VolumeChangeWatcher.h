#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>

namespace snapwarden {

// Tells when the volumes a person would call disks were mounted or
// unmounted. Watches the kernel's mount table on a thread of its own; after
// a change it waits until the table has been quiet for `settle`, then
// compares the list of volumes with the last one and signals only when that
// list changed. Linux mount tables churn (containers, snaps, automounts):
// reacting to every line would restart the search for libraries forever.
class VolumeChangeWatcher : public QObject {
    Q_OBJECT

public:
    using VolumeList = std::function<std::vector<std::filesystem::path>()>;

    // `volumes` lists the volumes (the disk layer's list when empty).
    explicit VolumeChangeWatcher(QObject* parent = nullptr, std::chrono::milliseconds settle = std::chrono::milliseconds(1000),
                                 VolumeList volumes = {});
    ~VolumeChangeWatcher() override;

    bool isWatching() const { return watching_; }

signals:
    void volumesChanged();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    bool watching_ = false;
};

}  // namespace snapwarden
