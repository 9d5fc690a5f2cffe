#include <vel/apps/backgroundService/BackgroundServiceComponent.h>

#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/services/logging/Log.h>

#include <sys/stat.h>

namespace vel::apps {

class BackgroundServiceComponent::Impl {
public:
    Impl(BackgroundServiceComponent& component, vel::foundation::WorkQueueHandle queue,
         const BackgroundServiceComponentParams& params)
        : mComponent(component), mQueue(queue), mParams(params) {}

    void onPreInit() {
        auto configured = getConfiguredBgsIpcTarget();
        if (configured.isError()) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Failed to determine configured BGS IPC target, error: [{}]",
                                     configured.peekErrorUnchecked());
        }
        const FixedIpcTarget target = configured.isOk() ? configured.peekUnchecked()
                                                        : FixedIpcTarget::fromPort(vel::services::ipc::IpcPort());
        if (target.isPipe()) {
            mIpcServer = std::make_shared<IpcServerBackgroundService>(mQueue);
            passIpcPortInfo(target);
        } else {
            mIpcServer = std::make_shared<IpcServerBackgroundService>(target.port().value(), mQueue);
            passIpcPortInfo(FixedIpcTarget::fromPort(mIpcServer->mPort));
        }
        setupIpc();
    }
    void onUpdate() {}
    void onSuspend() {}
    void onResume() {}
    void onPreTerm() {}
    void onTerm() {}
    void onPostTerm() {
        if (mPortFileWritten) (void)vel::foundation::file::removeFile(bgsPortFilePath());
    }

    void setupIpc() {
        mIpcServer->handleMessage = [](const vel::foundation::messaging::MessagePtr& message) {
            vel::foundation::messaging::Mailbox::broadcast(message);
        };
    }

    // "backgroundservice.ini": where the server listens and who serves it.
    void passIpcPortInfo(const FixedIpcTarget& target) {
        const std::string path = bgsPortFilePath();
        const std::string content =
                vel::expandFormatToStr("{}={}\n{}={}\n", kBgsPortKey, formatIpcTargetPort(target), kBgsPidKey,
                                       static_cast<uint32_t>(vel::foundation::process::getCurrentProcessId()));
        auto written = vel::foundation::file::writeFile(path, content);
        if (written.isError()) {
            const auto& error = written.peekErrorUnchecked();
            VEL_LOG(WARN, "Failed to write IPC port, path[{}], error type[{}], error code[{}], error attributes[{}]",
                    path, error.type, error.errorCode, error.attr);
            return;
        }
        // Readers refuse a file others may write.
        ::chmod(path.c_str(), 0644);
        mPortFileWritten = true;
    }

    std::shared_ptr<IpcServerBackgroundService> mIpcServer;

private:
    [[maybe_unused]] BackgroundServiceComponent& mComponent;
    vel::foundation::WorkQueueHandle mQueue;
    [[maybe_unused]] BackgroundServiceComponentParams mParams;
    bool mPortFileWritten = false;
};

BackgroundServiceComponent::BackgroundServiceComponent(vel::foundation::WorkQueueHandle queue,
                                                       const BackgroundServiceComponentParams& params)
    : AppComponentBase("BackgroundServiceComponent", queue), mImpl(std::make_unique<Impl>(*this, queue, params)) {}

BackgroundServiceComponent::~BackgroundServiceComponent() = default;

std::shared_ptr<IpcServerBackgroundService> BackgroundServiceComponent::ipcServer() const { return mImpl->mIpcServer; }

void BackgroundServiceComponent::onPreInit() { mImpl->onPreInit(); }
void BackgroundServiceComponent::onUpdate() { mImpl->onUpdate(); }
void BackgroundServiceComponent::onSuspend() { mImpl->onSuspend(); }
void BackgroundServiceComponent::onResume() { mImpl->onResume(); }
void BackgroundServiceComponent::onPreTerm() { mImpl->onPreTerm(); }
void BackgroundServiceComponent::onTerm() { mImpl->onTerm(); }
void BackgroundServiceComponent::onPostTerm() { mImpl->onPostTerm(); }

}  // namespace vel::apps
