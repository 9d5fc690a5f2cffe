#pragma once

// Owners of port rights and the fixed message layout of the overlay's IPC, on local sockets.
//
// A port name is a handle of this process (0 is none). A receive right owns its receiving
// ends, one AF_UNIX SOCK_SEQPACKET socket each; every send right made from it is a new
// socketpair whose one end joins the receive right (and so its sets) while the other end is the
// send right, carried to another process as one SCM_RIGHTS descriptor. A service name is a
// listening socket in the user's private socket folder; looking one up connects to it. A port
// set is an epoll over its members. Every record is one message of its kind's whole size.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

namespace Ambrel::Mac {

// Results of the sends and receives.
enum : int {
    kMPSuccess = 0,
    kMPPeerGone = 1,  // the other side is gone
    kMPFailure = 2,   // anything else: time-out, not valid, too long, a malformed record
    kMPDeadName = 3,  // (receive) the message was a dead-name notification
};

// Message ids and the record sizes of the layout.
inline constexpr uint32_t kMsgIdData = 0;
inline constexpr uint32_t kMsgIdPortRight = 1;
inline constexpr uint32_t kMsgIdOutOfLine = 2;
inline constexpr uint32_t kMsgIdDeadName = 72;
inline constexpr uint32_t kMsgSizeData = 1052;
inline constexpr uint32_t kMsgSizePortRight = 1068;
inline constexpr uint32_t kMsgSizeOutOfLine = 1072;
inline constexpr unsigned long kMaxInlineData = 1024;
// The longest name CheckInService and the look-up take is one less.
inline constexpr unsigned long kMaxServiceNameLength = 128;

// The sender's identity as the kernel states it.
using audit_token_t = struct ucred;

// errno of a socket call (0 for success) onto the results above.
int MPHandleCommResult(int error);

// The socket folder of the user's services: $XDG_RUNTIME_DIR/quarn when XDG_RUNTIME_DIR is the
// user's own 0700 folder, else <XDG data home>/quarn/sockets; made 0700 when missing. Empty when
// it cannot be made or is not the user's private folder.
const char* MPServiceFolder(char* buffer, unsigned long size);
// The longest socket path of a service (sun_path less its terminating NUL).
inline constexpr unsigned long kMaxServicePathLength = 107;

class MachPortSet;

class MachPort {
public:
    // Wraps an existing name; valid and sendOnly come from the first flag, dead from the second.
    MachPort(unsigned int name, bool valid, bool dead);
    // A new receive right with its own send right; a queue limit above 0 is kept (informative).
    explicit MachPort(int queueLimit = -1);
    // Looks the service name up; a valid sendOnly port on success.
    explicit MachPort(const char* serviceName);
    // Copies take the right over: the source keeps its name but owns nothing.
    MachPort(const MachPort& other);
    MachPort& operator=(const MachPort& other);
    virtual ~MachPort();

    // A port that owns nothing; never destroyed, as the table of rights: a thread of the process
    // may copy it, or release a right, while another runs the exit handlers.
    static const MachPort& _nullPort;

    unsigned int Name() const { return mName; }
    bool IsValid() const { return mValid; }
    bool IsSendOnly() const { return mSendOnly; }
    // Set on the value Listen gives back for a dead-name notification.
    bool IsDeadNotification() const { return mDead; }
    int QueueLimit() const { return mQueueLimit; }
    bool operator==(const MachPort& other) const;

    // A valid send right whose receiver is gone.
    bool IsDead() const;
    void ToString(char* buffer, unsigned long size) const;
    // Serves this receive right under the service name as well.
    bool RegisterService(const char* serviceName);
    // Claims the service name declared for this process (QUARN_MACH_SERVICES): this object becomes
    // the receive right of the service. False for an undeclared name or one a live process serves.
    bool CheckInService(const char* serviceName);
    // This receive right gets one dead-name notification when the other send right's receiver is
    // gone; any earlier watch is dropped.
    bool Watch(const MachPort& other);
    // One more send right: to this receive right, or another reference to this send right.
    MachPort AddSendRights();
    // Sends to the other port a kind 1 record carrying a send right to this port and the data.
    int ForwardSendRights(const MachPort& destination, void* data, unsigned long length, int timeoutMs) const;
    // Sends to this port a kind 0 record, or kind 2 with the out-of-line block when one is given.
    int Send(const void* data, unsigned long length, int timeoutMs, void* outOfLine = nullptr,
             unsigned long outOfLineSize = 0) const;
    // Receives on this receive right. The received send right (or _nullPort) goes to sendRight;
    // with outOfLine the caller gets the block of a kind 2 record (munmap it), else it is dropped.
    int Recv(void* buffer, unsigned long size, int timeoutMs, unsigned long* length, MachPort* sendRight,
             void** outOfLine = nullptr, unsigned long* outOfLineSize = nullptr, audit_token_t* token = nullptr) const;

private:
    friend class MachPortSet;
    void Release();
    // The copy's source gives up its right.
    void disown() const;

    unsigned int mName = 0;
    // mutable: a copy takes the right over from a const source.
    mutable bool mValid = false;
    bool mDead = false;
    mutable bool mSendOnly = false;
    int mQueueLimit = -1;
};

class MachPortSet {
public:
    MachPortSet();
    ~MachPortSet();
    MachPortSet(const MachPortSet&) = delete;
    MachPortSet& operator=(const MachPortSet&) = delete;

    unsigned int Name() const { return mName; }
    bool Add(MachPort* port);
    bool Remove(MachPort* port);
    void ToString(char* buffer, unsigned long size) const;
    // Receives on the whole set: a port value naming the member (owning nothing), dead set for a
    // dead-name notification, or _nullPort on failure.
    MachPort Listen(void* buffer, unsigned long size, int timeoutMs, unsigned long* length, MachPort* sendRight,
                    audit_token_t* token);

private:
    unsigned int mName = 0;
};

// Around a fork of a process whose rights stay the parent's (the overlay's fork handlers call
// these; this layer registers none itself): the table's lock is taken before the fork and given
// back after it. In the child every right is dead: its descriptors, which it shares with the
// parent, are closed (which sends nothing while the parent keeps them), a service's name is left
// to the parent, and every later use fails; its port is dead. Nothing is allocated or freed.
void MPForkPrepare();
void MPForkParent();
void MPForkChild();

// The receive both Recv and Listen use. deadName gets the watched name of a notification.
int MPRecvMsg(unsigned int name, void* buffer, unsigned long size, int timeoutMs, unsigned long* length,
              MachPort* sendRight, void** outOfLine, unsigned long* outOfLineSize, audit_token_t* token,
              unsigned int* deadName);

}  // namespace Ambrel::Mac
