#pragma once
// Every operation the page may call and every event it may receive, by name. The back end
// writes these names nowhere else; the front end keeps the same list in one module of its own.
#include <string_view>

namespace kelvra::gui::op {

// ---- panel, settings and profiles ----
inline constexpr std::string_view Version = "Version";
inline constexpr std::string_view GetSettings = "GetSettings";
inline constexpr std::string_view SaveSettings = "SaveSettings";
inline constexpr std::string_view GetPaths = "GetPaths";
inline constexpr std::string_view OpenPath = "OpenPath";
inline constexpr std::string_view OpenURL = "OpenURL";
inline constexpr std::string_view ListProfiles = "ListProfiles";
inline constexpr std::string_view SaveProfile = "SaveProfile";
inline constexpr std::string_view DeleteProfile = "DeleteProfile";
inline constexpr std::string_view GetClientURLs = "GetClientURLs";
inline constexpr std::string_view ConfirmClose = "ConfirmClose";
// () -> {models, output: {path, default, isDefault, contents: {files, bytes}}, serverRunning}
inline constexpr std::string_view GetFolders = "GetFolders";
// (kind "models"|"output", path; "" = the default) -> the checked folder and what the folder in
// use holds; ChangeFolder(kind, path, move) -> {moved, movedBytes, kept}
inline constexpr std::string_view CheckFolder = "CheckFolder";
inline constexpr std::string_view ChangeFolder = "ChangeFolder";
inline constexpr std::string_view PickFolder = "PickFolder";  // (kind) -> path, "" when cancelled
// Only in the test build: sends an event as if the back end had.
inline constexpr std::string_view DebugEmit = "DebugEmit";

// ---- server control ----
inline constexpr std::string_view StartServer = "StartServer";
inline constexpr std::string_view StopServer = "StopServer";
// {running, ready, pid, modelId, profileId, port, bindAll, startedAt, uptime, foreign,
//  starting, lastError}
inline constexpr std::string_view ServerStatus = "ServerStatus";
inline constexpr std::string_view ResetServerState = "ResetServerState";
inline constexpr std::string_view GetEngineStatus = "GetEngineStatus";
inline constexpr std::string_view UnloadModel = "UnloadModel";
// The recent server:log records, oldest first (at most 500).
inline constexpr std::string_view ServerLogTail = "ServerLogTail";

// ---- generation and reference photos ----
// GenerateImage(req): req may carry "callId"; calls take turns, each gets its own answer.
inline constexpr std::string_view GenerateImage = "GenerateImage";
// CancelGenerate() cancels the newest call; CancelGenerate(callId) only that one.
inline constexpr std::string_view CancelGenerate = "CancelGenerate";
// null, or the last saved image's GenerateImage result plus "savedAt" (Unix ms).
inline constexpr std::string_view LastImage = "LastImage";
inline constexpr std::string_view RevealFile = "RevealFile";
// () -> [{name, bytes, catalogueId, families}]: the files of the LoRA folder
inline constexpr std::string_view ListLoras = "ListLoras";
// ({path, scale, lang, callId}) -> the GenerateImage result of the upscaled copy
inline constexpr std::string_view UpscaleImage = "UpscaleImage";
// (path) -> {model, has, file, present, downloadable, bytes, freeBytes, enough}: the upscaler the
// upscale of that image would use
inline constexpr std::string_view UpscalerStatus = "UpscalerStatus";

// ---- history ----
// (offset, limit) -> {items: [ImageEntry], total}, newest first
inline constexpr std::string_view ListImages = "ListImages";
inline constexpr std::string_view DeleteImage = "DeleteImage";  // (path): the PNG and its record
// (path) -> ImageSettings of an image in the output folder
inline constexpr std::string_view SettingsOfImage = "SettingsOfImage";
// (base64 of a dropped file) -> ImageSettings; {found: false} for anything without settings
inline constexpr std::string_view SettingsFromImage = "SettingsFromImage";
inline constexpr std::string_view GenerateWithPhotoMaker = "GenerateWithPhotoMaker";
inline constexpr std::string_view CancelPhotoMaker = "CancelPhotoMaker";
inline constexpr std::string_view PickRefImagesDir = "PickRefImagesDir";

// ---- models ----
inline constexpr std::string_view ListModels = "ListModels";
inline constexpr std::string_view GetDownloadPlan = "GetDownloadPlan";
inline constexpr std::string_view StartDownload = "StartDownload";
inline constexpr std::string_view CancelDownload = "CancelDownload";
inline constexpr std::string_view DeleteModelFiles = "DeleteModelFiles";
// (modelId): fetches the model's upscaler alone; its events are the upscaler:download:* ones
inline constexpr std::string_view DownloadUpscaler = "DownloadUpscaler";
inline constexpr std::string_view CancelUpscalerDownload = "CancelUpscalerDownload";

}  // namespace kelvra::gui::op

namespace kelvra::gui::ev {

inline constexpr std::string_view ServerLog = "server:log";            // {channel, line}
inline constexpr std::string_view ServerStatus = "server:status";      // null: ask ServerStatus
inline constexpr std::string_view ServerNeedsModel = "server:needsModel";
inline constexpr std::string_view EngineProgress = "engine:progress";
inline constexpr std::string_view PhotoMakerLog = "photomaker:log";    // {channel, line}
inline constexpr std::string_view DownloadProgress = "model:download:progress";
inline constexpr std::string_view DownloadError = "model:download:error";  // {id, error}
inline constexpr std::string_view DownloadDone = "model:download:done";    // {id}
// A model's upscaler on its way alone: the same data as the model:download:* events
inline constexpr std::string_view UpscalerProgress = "upscaler:download:progress";
inline constexpr std::string_view UpscalerError = "upscaler:download:error";
inline constexpr std::string_view UpscalerDone = "upscaler:download:done";
inline constexpr std::string_view ModelsChanged = "models:changed";    // {reason, id}
inline constexpr std::string_view ConfirmClose = "app:confirmClose";   // {remoteClients}
inline constexpr std::string_view ImageSaved = "images:saved";         // ImageEntry
// {kind, files, totalFiles, bytes, totalBytes}: a folder's files on their way to the new one
inline constexpr std::string_view FolderMoveProgress = "folders:move";
inline constexpr std::string_view GenerateTurn = "generate:turn";      // {callId}: the call goes to the server now

}  // namespace kelvra::gui::ev
