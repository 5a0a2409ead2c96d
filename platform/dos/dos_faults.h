// Faults made on purpose, for tests: the DOS services ask the installed DosFaults at each
// point where a file operation or the archiver can fail. None is installed in a real run.
#pragma once

#include <array>

#include "platform/dos/dos_files.h"

namespace platform {

// The archiver's points of failure; at archiver_stops the process writing the archive is
// killed by a signal, mid-write.
enum class ArchiveStep { temporary_file, write, rename, read_back, archiver_stops };

// Asked once at each fault point; 0 lets the operation run as it would.
class DosFaults {
public:
    virtual ~DosFaults() = default;
    // The errno the operation fails with.
    virtual int file_fault(FileOp op) = 0;
    // The errno the archive fails with at step; at archiver_stops, the signal.
    virtual int archive_fault(ArchiveStep step) = 0;
};

// Each fault planned is taken once, by the next operation at its point.
class FaultPlan : public DosFaults {
public:
    void fail(FileOp op, int os_error) { file_faults_[static_cast<int>(op)] = os_error; }
    void fail(ArchiveStep step, int os_error) {
        archive_faults_[static_cast<int>(step)] = os_error;
    }

    int file_fault(FileOp op) override { return take(file_faults_[static_cast<int>(op)]); }
    int archive_fault(ArchiveStep step) override {
        return take(archive_faults_[static_cast<int>(step)]);
    }

private:
    static int take(int& fault) {
        const int taken = fault;
        fault = 0;
        return taken;
    }

    std::array<int, 5> file_faults_{};
    std::array<int, 5> archive_faults_{};
};

// Installs faults for its lifetime; the services run fault-free again after it.
class InstalledFaults {
public:
    explicit InstalledFaults(DosFaults& faults);
    ~InstalledFaults();
    InstalledFaults(const InstalledFaults&) = delete;
    InstalledFaults& operator=(const InstalledFaults&) = delete;

private:
    DosFaults* previous_;
};

// The fault the installed DosFaults gives at the point, 0 when none is installed.
int file_fault(FileOp op);
int archive_fault(ArchiveStep step);

}  // namespace platform
