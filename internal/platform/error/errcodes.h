/*
 * Keeps the error codes in one macro list, so that the enum, the wire names and their test are
 * built from the same rows. KELVRA_ERROR_CODES calls the macro it is given once per row, with a
 * name, a wire string and an argument list. Code takes the names here, and CodeName in error.cpp
 * pairs names with wire strings in its switch. Those expansions ignore the third column: it
 * records the order in which values go into an Error's args, so the compiler does not notice when
 * a call to Coded or WrapCoded disagrees with it.
 */
#pragma once
// The stable codes an error can carry, and the arguments each one's text takes. The panel's
// front end keeps one text per code and language; a code, once shipped, keeps its meaning and
// its argument order (its German text in the front end is the message below, word for word).
//
// X(Name, "wire.code", "arguments")
#define KELVRA_ERROR_CODES(X)                                                                       \
  X(Generic, "generic", "")                                                                         \
  X(Cancelled, "cancelled", "")                                                                     \
  X(DiskFull, "disk.full", "")                                                                      \
  X(NetOffline, "net.offline", "")                                                                  \
  X(NetRefused, "net.refused", "")                                                                  \
  X(NetToken, "net.token", "status, url")                                                           \
  X(NetNotFound, "net.notFound", "status, url")                                                     \
  X(NetStatus, "net.status", "status, url")                                                         \
  X(JSONType, "json.type", "what, field, type")                                                     \
  X(ServerNotRunning, "server.notRunning", "")                                                      \
  X(ServerRunning, "server.running", "pid")                                                         \
  X(ServerModelMissing, "server.modelMissing", "")                                                  \
  X(ServerLANNeedsKey, "server.lanNeedsKey", "")                                                    \
  X(ServerUnloadFailed, "server.unloadFailed", "answer")                                            \
  X(ServerStatus, "server.status", "status, message")                                               \
  X(ServerEngine, "server.engine", "status")                                                        \
  X(ServerBadAnswer, "server.badAnswer", "cause")                                                   \
  X(ServerNoImage, "server.noImage", "")                                                            \
  X(ModelIncomplete, "model.incomplete", "model, files")                                            \
  X(ModelNotInCatalogue, "model.notInCatalogue", "model")                                           \
  X(ModelNotFound, "model.notFound", "model")                                                       \
  X(ModelRunning, "model.running", "")                                                              \
  X(ModelFileOutside, "model.fileOutside", "file, cause")                                           \
  X(ModelDeleteFailed, "model.deleteFailed", "file, cause")                                         \
  X(DownloadRunning, "download.running", "")                                                        \
  X(DownloadCancelFirst, "download.cancelFirst", "")                                                \
  X(DownloadNone, "download.none", "model")                                                         \
  X(DownloadShort, "download.short", "got, want")                                                   \
  X(DownloadHashUnknown, "download.hashUnknown", "")                                                \
  X(DownloadHashMismatch, "download.hashMismatch", "got, want")                                     \
  X(DownloadFileBusy, "download.fileBusy", "file, cause")                                           \
  X(PromptEmpty, "prompt.empty", "")                                                                \
  X(PhotoRefDirMissing, "photo.refDirMissing", "")                                                  \
  X(PhotoRefDirInvalid, "photo.refDirInvalid", "dir")                                               \
  X(PhotoRefDirEmpty, "photo.refDirEmpty", "dir")                                                   \
  X(PhotoGeneratorMissing, "photo.generatorMissing", "path")                                        \
  X(PhotoGeneratorFailed, "photo.generatorFailed", "cause")                                         \
  X(PhotoOutputMissing, "photo.outputMissing", "")                                                  \
  X(PhotoOutputUnreadable, "photo.outputUnreadable", "path, cause")                                 \
  X(URLNotHTTPS, "url.notHTTPS", "url")                                                             \
  X(UpscaleScale, "upscale.scale", "")                                                              \
  X(UpscalerNone, "upscale.none", "model")                                                          \
  X(UpscalerNoSource, "upscale.noSource", "file, model")                                            \
  X(PickerWindowOnly, "picker.windowOnly", "")                                                      \
  X(PathMissing, "path.missing", "")                                                                \
  X(FolderNotAbsolute, "folder.notAbsolute", "path")                                                \
  X(FolderNotDir, "folder.notDir", "path")                                                          \
  X(FolderNotWritable, "folder.notWritable", "path")                                                \
  X(FolderIsInstall, "folder.isInstall", "path")                                                    \
  X(FolderOverlap, "folder.overlap", "path")                                                        \
  X(FolderInsideCurrent, "folder.insideCurrent", "path")                                            \
  X(FolderBusyDownload, "folder.busyDownload", "")                                                  \
  X(FolderBusyGeneration, "folder.busyGeneration", "")                                              \
  X(FolderBusyServer, "folder.busyServer", "")                                                      \
  X(FolderMoving, "folder.moving", "")                                                              \
  X(FolderMoveFailed, "folder.moveFailed", "file, moved, cause")                                    \
  X(ImageOutside, "image.outside", "path")                                                          \
  X(ImageNotFound, "image.notFound", "path")                                                        \
  X(ImageNotPNG, "image.notPNG", "path")                                                            \
  X(ImageDeleteFailed, "image.deleteFailed", "cause")                                               \
  X(ImageNoteDeleteFailed, "image.noteDeleteFailed", "cause")                                       \
  X(ProfileIDEmpty, "profile.idEmpty", "")                                                          \
  X(ProfileShipped, "profile.shipped", "profile")                                                   \
  X(PortRange, "port.range", "port")                                                                \
  X(PortsEqual, "port.same", "port")                                                                \
  X(PortNoneFree, "port.noneFree", "cause")

namespace kelvra {

// A row added to the list becomes an enumerator here and a case in CodeName with no further edit.
// The values count up from 0 in list order, so Generic is 0, Cancelled 1 and DiskFull 2, and a row
// put in between shifts the numbers behind it. Whatever must stay the same across builds should
// therefore hold the wire name and not the number. Two rows with the same name do not compile; two
// rows with the same wire string do, and it takes the test EveryCodeHasItsOwnName to catch them.
enum class Code {
// Takes the first column and drops the other two. The comma at its end separates the enumerators,
// and C++ allows one after the last, so the final row needs no special form. The macro is
// undefined again right after its use, because it would otherwise stay visible in each file that
// includes this header.
#define KELVRA_ERROR_CODE_ENUM(name, wire, args) name,
  // Expands to Generic, Cancelled, DiskFull and so on down to PortNoneFree. The rows are joined by
  // backslashes into one logical line, so a row that is not the last must end in a backslash, and
  // a // comment between rows would swallow the rest of the list. The wire string cannot be worked
  // out from the enumerator: PortsEqual is "port.same" and UpscalerNone is "upscale.none", so both
  // columns have to be given.
  KELVRA_ERROR_CODES(KELVRA_ERROR_CODE_ENUM)
#undef KELVRA_ERROR_CODE_ENUM
};

}  // namespace kelvra
