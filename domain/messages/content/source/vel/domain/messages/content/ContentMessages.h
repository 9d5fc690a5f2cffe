#pragma once

// Every content message built so far, with their texts.

#include <vel/domain/messages/content/ContentMessageTexts.h>
#include <vel/domain/messages/content/ContentRequests.h>
#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/domain/messages/content/DownloadWarningOccurred.h>
#include <vel/domain/messages/content/InstallProgressMessages.h>
#include <vel/domain/messages/content/InstallRequests.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/messages/content/LaunchMessages.h>
#include <vel/domain/messages/content/LocalHostRequests.h>
#include <vel/domain/messages/content/LocalHostResponses.h>
#include <vel/domain/messages/content/ModifyContentErrorData.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/messages/content/StoreRequests.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
