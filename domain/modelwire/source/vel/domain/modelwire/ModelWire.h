#pragma once

// The wire form of every model record that messages carry.

#include <vel/domain/modelwire/AuthWire.h>
#include <vel/domain/modelwire/CatalogIdWire.h>
#include <vel/domain/modelwire/CloudSyncWire.h>
#include <vel/domain/modelwire/ConnectivityWire.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/DownloadWire.h>
#include <vel/domain/modelwire/GlsWire.h>
#include <vel/domain/modelwire/InstallJobsWire.h>
#include <vel/domain/modelwire/KvpsWire.h>
#include <vel/domain/modelwire/OwnershipWire.h>
#include <vel/domain/modelwire/PlatformWire.h>
