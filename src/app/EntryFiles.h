#pragma once
// Entries handed to the desktop as files: the file a drag out of the entry
// list drops, and the picture the user's image editor works on. They are
// written by the commands that write entries (Save BMP, Export) into a
// private folder, which goes when the window goes.
#include <QFileSystemWatcher>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TLogoAppForm;

class TEntryFiles : public QObject {
    Q_OBJECT
public:
    explicit TEntryFiles(TLogoAppForm* form);
    ~TEntryFiles() override;

    // A new empty folder for one file inside the private folder. Throws
    // kd::Exception when it cannot be made.
    QString NewFolder();
    // The private folder, empty until the first file was written.
    QString Root() const;

    // Removes the private folders in `tempFolder` that earlier runs of this
    // user left behind (a crash, a power cut): those whose program is gone
    // and whose lock nobody holds. Returns how many went.
    static int RemoveLeftovers(const QString& tempFolder);
    // Where the private folders are made.
    static QString TempFolder();

    // Watches a picture out in the image editor: every save of it asks
    // whether to load it into entry `index`, which has the name `entryName`.
    void WatchPicture(int index, const std::string& entryName, const QString& file);
    void ForgetPicture(const QString& file);
    // Asks about no picture any more: another archive is opened, or the window goes.
    void StopWatching();
    int WatchedPictures() const { return static_cast<int>(pictures_.size()); }

    // Time a saved picture must stay unchanged before the question comes, so
    // that an editor that writes in several steps is asked about once.
    static constexpr int kSettleMs = 250;

private:
    struct Stamp {
        bool exists = false;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t mtimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Picture {
        int index;
        std::string entryName;
        QString file;
        QString folder;
        Stamp stamp;
        bool touched = false;
    };
    static Stamp stampOf(const QString& file);
    void changed(const QString& path);
    void askAboutSaves();
    bool canAskNow() const;

    TLogoAppForm* form_;
    std::unique_ptr<QTemporaryDir> root_;
    // Held open and locked while the folder is in use: the lock goes with the
    // program, however it ends, and tells a later run the folder is free.
    int rootLock_ = -1;
    int folders_ = 0;
    QFileSystemWatcher watcher_;
    QTimer settle_;
    std::vector<Picture> pictures_;
    uint64_t generation_ = 0;
};
