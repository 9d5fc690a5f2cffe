// The factory entries of the map readers and the program-database reader.
#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/callstack/MapFileGCC3.h>
#include <quarn/callstack/MapFileMSVC.h>
#include <quarn/callstack/MapFileSN.h>
#include <quarn/callstack/PDBFileCustom.h>

namespace Quarn::Callstack {

// Fills the table that CreateAddressRepLookup builds sources from, pairing a kind with its class
// size and a constructor that works in memory of that size. It has to run before a source of these
// kinds is created, since a kind without an entry creates nothing.
bool InstallSymbolFileFactories() {
    SetAddressRepLookupFactory(kSymbolFileKindMapMSVC, {sizeof(MapFileMSVC), &MapFileMSVC::Construct});
    SetAddressRepLookupFactory(kSymbolFileKindMapGCC3, {sizeof(MapFileGCC3), &MapFileGCC3::Construct});
    SetAddressRepLookupFactory(kSymbolFileKindMapSN, {sizeof(MapFileSN), &MapFileSN::Construct});
    SetAddressRepLookupFactory(kSymbolFileKindMapApple, {sizeof(MapFileApple), &MapFileApple::Construct});
    SetAddressRepLookupFactory(kSymbolFileKindPDB7, {sizeof(PDBFileCustom), &PDBFileCustom::Construct});
    // Both database kinds share one reader class.
    SetAddressRepLookupFactory(kSymbolFileKindPDB8, {sizeof(PDBFileCustom), &PDBFileCustom::Construct});
    return true;
}

}  // namespace Quarn::Callstack
