#pragma once

// The structured data of an install error: which problem, with its data, and the access the
// install had when it failed.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace vel::domain::messages::content {

struct ModifyContentErrorData {
    // No structured data.
    struct Invalid {
        bool operator==(const Invalid&) const = default;
        friend constexpr auto wireFields(std::type_identity<Invalid>) {
            return vel::serialization::fieldList<Invalid>();
        }
    };

    // Amounts in the unit the install flow measures disk space in.
    struct DiskFull {
        uint64_t diskSpaceRequired = 0;
        uint64_t diskSpaceAvailable = 0;
        uint64_t diskSpaceAllocated = 0;
        bool isInPlaceUpdate = false;
        std::string driveLetter;

        bool operator==(const DiskFull&) const = default;
        friend constexpr auto wireFields(std::type_identity<DiskFull>) {
            namespace wire = vel::serialization;
            return wire::fieldList(wire::field("diskSpaceRequired", &DiskFull::diskSpaceRequired),
                                   wire::field("diskSpaceAvailable", &DiskFull::diskSpaceAvailable),
                                   wire::field("diskSpaceAllocated", &DiskFull::diskSpaceAllocated),
                                   wire::field("isInPlaceUpdate", &DiskFull::isInPlaceUpdate),
                                   wire::field("driveLetter", &DiskFull::driveLetter));
        }
    };

    struct SharingViolation {
        std::string lockingProcess;  // the process that holds the file

        bool operator==(const SharingViolation&) const = default;
        friend constexpr auto wireFields(std::type_identity<SharingViolation>) {
            namespace wire = vel::serialization;
            return wire::fieldList(wire::field("lockingProcess", &SharingViolation::lockingProcess));
        }
    };

    struct WrongDiskInserted {
        uint32_t expectingDiskNo = 0;

        bool operator==(const WrongDiskInserted&) const = default;
        friend constexpr auto wireFields(std::type_identity<WrongDiskInserted>) {
            namespace wire = vel::serialization;
            return wire::fieldList(wire::field("expectingDiskNo", &WrongDiskInserted::expectingDiskNo));
        }
    };

    using Value = std::variant<Invalid, DiskFull, SharingViolation, WrongDiskInserted>;

    Value value = Invalid{};
    bool readAccess = true;
    bool writeAccess = true;
    bool executeAccess = true;

    bool operator==(const ModifyContentErrorData&) const = default;
    friend constexpr auto wireFields(std::type_identity<ModifyContentErrorData>) {
        namespace wire = vel::serialization;
        using D = ModifyContentErrorData;
        return wire::fieldList(wire::field("value", &D::value), wire::field("readAccess", &D::readAccess),
                               wire::field("writeAccess", &D::writeAccess),
                               wire::field("executeAccess", &D::executeAccess));
    }
};

}  // namespace vel::domain::messages::content
