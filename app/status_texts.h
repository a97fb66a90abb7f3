#pragma once
// Every text the form shows, each once: status lines, log lines, message
// boxes and the start button's captions. Code compares results, never these
// texts, so editing one changes what is shown and nothing else.

#include <cinttypes>

// --- Connection status and its detail line ---
inline constexpr char kSelectModeText[] = "Select Server or Client mode";
inline constexpr char kServerNotStartedText[] = "Server Not Started. Click \"Start Server\"";
inline constexpr char kNotConnectedText[] = "Not Connected. Enter an Address to a Server";
inline constexpr char kNoModeText[] = "ERROR: Select Server of Client";
// What to mend when a start is refused for it, in each mode's words.
inline constexpr char kClientMendFileText[] = "Not Connected. Check the File name";
inline constexpr char kServerMendFileText[] = "Server Not Started. Check the File name";
inline constexpr char kClientMendPortText[] = "Not Connected. Check the Port";
inline constexpr char kServerMendPortText[] = "Server Not Started. Check the Port";
inline constexpr char kClientMendBlockSizeText[] = "Not Connected. Check the BlockSize (KB)";
inline constexpr char kServerMendBlockSizeText[] = "Server Not Started. Check the BlockSize (KB)";
// A client whose copy is not the size of the server's.
inline constexpr char kClientMendSizeText[] = "Not Connected. Check the File and its size";
inline constexpr char kNoAddressText[] = "Not Connected. No Address Entered";
inline constexpr char kPortOutOfRangeText[] = "Cannot Connect. Port is out of Range.";
inline constexpr char kPortRangeDetailText[] = "Port must be in the range 1-10000";
inline constexpr char kNoSocketsText[] = "ERROR: WinSock Could Not Start";
inline constexpr char kClientBadBlockSizeText[] = "Cannot Connect. Block size must be 1 to 1024 KB";
inline constexpr char kClientNoFileNameText[] = "Cannot Connect. Please Enter a Filename";
inline constexpr char kServerNoFileNameText[] = "Cannot Start. Please Enter a Filename";
// "Attempting to Connect to \"<address>\"..." and "on port <port>".
inline constexpr char kAttemptingPrefix[] = "Attempting to Connect to \"";
inline constexpr char kAttemptingSuffix[] = "\"...";
inline constexpr char kOnPortPrefix[] = "on port ";
inline constexpr char kConnectedText[] = "Connected.";
inline constexpr char kCannotConnectText[] = "Cannot Connect. Invalid Socket...";
inline constexpr char kCannotStartServerText[] = "Cannot Start Server. Invalid Socket...";
inline constexpr char kServerStartedText[] = "Server Started. Waiting for a connection.";
inline constexpr char kClientHasConnectedText[] = "Client Has Connected";
// Under it: "from 10.0.0.7".
inline constexpr char kClientFromPrefix[] = "from ";
inline constexpr char kCompletedText[] = "Operation Completed Sucessfullty";
inline constexpr char kConnectionsClosedText[] = "Connections Closed";
// Ended by Stop (or by quitting) while connecting, waiting or exchanging.
inline constexpr char kStoppedText[] = "Stopped. Operation Not Completed";
inline constexpr char kStoppedLog[] = "Stopped!";
// Where a waiting server listens: every local address, or the one it was bound to.
inline constexpr char kListeningEverywhereFormat[] = "Listening on all addresses, port %u";
inline constexpr char kListeningOnFormat[] = "Listening on %s, port %u";
// Detail lines of a start that could not go on.
inline constexpr char kNoThreadText[] = "no thread could be started for the exchange";
// "listen on port <port>: <the system's reason>".
inline constexpr char kListenPrefix[] = "listen on port ";
// Asked before Quit or Esc ends the program while work runs.
inline constexpr char kQuitWhileRunningText[] = "A repair is running. Stop it and quit?";
// The detail line when it has nothing to say.
inline constexpr char kBlankText[] = " ";

// --- Ends that the version and size stops do not cover: log line, status ---
inline constexpr char kBadBlockSizeLog[] = "Block Size out of Range!";
inline constexpr char kBadBlockSizeStatus[] = "Stopped. The client sent a block size outside 1-1024 KB";
inline constexpr char kBadRequestLog[] = "Bad Request!";
inline constexpr char kBadRequestStatus[] = "Stopped. The other side sent a message out of order";
inline constexpr char kReadFailedLog[] = "Cannot Read File!";
inline constexpr char kReadFailedStatus[] = "Stopped. The file could not be read";
inline constexpr char kWriteFailedLog[] = "Cannot Write File!";
inline constexpr char kWriteFailedStatus[] = "Stopped. The repaired file could not be written";
inline constexpr char kBlockMismatchLog[] = "Block Damaged in Transfer!";
inline constexpr char kBlockMismatchStatus[] = "Stopped. A received block did not match its checksum";
inline constexpr char kRootMismatchLog[] = "Copy Does Not Match!";
inline constexpr char kRootMismatchStatus[] = "Stopped. The repaired copy does not match the good copy";
inline constexpr char kListTooLongLog[] = "Too Many Blocks!";
inline constexpr char kListTooLongStatus[] = "Stopped. Too many blocks for this file";
inline constexpr char kConnectionLostLog[] = "Connection Lost!";
inline constexpr char kConnectionLostStatus[] = "Connection Lost. Operation Not Completed";
// Detail lines of a list too long for the block size.
inline constexpr char kSmallestBlockSizeFormat[] = "Use a block size of at least %lld KB";
inline constexpr char kNoBlockSizeFitsText[] = "No block size fits a file this large";

// --- Version and size stops: log line, box caption, box text ---
inline constexpr char kVersionsDontMatchLog[] = "Versions Dont Match!";
inline constexpr char kFileSizesDontMatchLog[] = "File Sizes Dont Match!";
inline constexpr char kVersionMismatchCaption[] = "Version Mismatch";
inline constexpr char kFileSizeMismatchCaption[] = "File Size Mismatch";
inline constexpr char kServerVersionBoxFormat[] =
    "Versions do not match.\nClient Version %s\nServer Version %s\nStopping Server";
inline constexpr char kServerSizeBoxFormat[] =
    "File Sizes do not match.\nClient File Size %lld\nServer File Size %lld\nStopping Server";
inline constexpr char kClientVersionBoxFormat[] =
    "Versions do not match.\nClient Version %s\nClosing Connection";
// Added to the client's version box when it offered the large form.
inline constexpr char kLargeFormRefusedText[] = "\nThe server cannot take files of 2 GB or more.";
inline constexpr char kClientSizeBoxFormat[] =
    "File sizes do not match.\nClient File Size %lld\nClosing Connection";
// The window's size boxes: each size as the size line gives it, with its bytes
// ("300.00 MB (314,572,800 bytes)"). A client learns no size of the server's.
inline constexpr char kServerSizeBoxSizesFormat[] =
    "File Sizes do not match.\nClient File Size %s\nServer File Size %s\nStopping Server";
inline constexpr char kClientSizeBoxSizesFormat[] =
    "File sizes do not match.\nClient File Size %s\nClosing Connection";
// What a version or size stop found, on the detail line once its box is closed,
// under the mode's own connection line.
inline constexpr char kClientVersionStopFormat[] = "The server does not speak version %s";
inline constexpr char kClientLargeFormStopText[] = "The server cannot take files of 2 GB or more";
inline constexpr char kClientSizeStopFormat[] = "The server's copy is not %lld bytes long, as this file is";
inline constexpr char kServerVersionStopFormat[] = "The client spoke version %s, this server %s";
inline constexpr char kServerSizeStopFormat[] = "The client's copy is %lld bytes, this file %lld";

// --- Other log lines ---
inline constexpr char kDoneLog[] = "done";
inline constexpr char kAckNotReceivedLog[] = "ok not recieved";
inline constexpr char kNotAtRightPositionLog[] = "\nnot at right position!!";
// "Client <address>" let in, "Refused <address>" closed at once.
inline constexpr char kPeerLetInPrefix[] = "Client ";
inline constexpr char kPeerRefusedPrefix[] = "Refused ";

// --- File status, size and segments ---
inline constexpr char kNoFileOpenText[] = "No File Open";
inline constexpr char kPleaseEnterFilenameText[] = "Please Enter a Filename";
inline constexpr char kCannotOpenFileText[] = "Cannot Open File";
// "File <name> opened." (start command) and "File <name> opened Sucessfully" (file commands).
inline constexpr char kFilePrefix[] = "File ";
inline constexpr char kOpenedSuffix[] = " opened.";
inline constexpr char kOpenedSucessfullySuffix[] = " opened Sucessfully";
// The segment count when the block size field holds no usable size.
inline constexpr char kNoSegmentsText[] = "Block size must be 1 to 1024 KB";

// --- Checksum and transfer status ---
inline constexpr char kIdleText[] = "Idle";
inline constexpr char kCalculatingText[] = "Calculating CRC-32's";
// "Transferred <done> of <total>".
inline constexpr char kTransferredFormat[] = "Transferred %" PRId32 " of %" PRId32;
// "Calc CRC-32" over the whole file.
inline constexpr char kCalculatingWholeFileText[] = "Calculating CRC-32";
// Before a whole-file checksum where it stands alone (the form's line has it as its label).
inline constexpr char kCrcLabel[] = "CRC-32: ";
// "Calc CRC-32" ended by Stop: no checksum to show.
inline constexpr char kCrcStoppedText[] = "CRC-32 Stopped";
// "Calc CRC-32" whose pass could not run (no thread or memory to be had); the reason is shown beside.
inline constexpr char kCrcFailedText[] = "CRC-32 Failed";
// The label beside the checksum's line.
inline constexpr char kCrcLabelText[] = "CRC-32:";

// --- Form defaults and the start button ---
// The File edit's hint while it is empty: a name the user need not delete first.
inline constexpr char kFilePathHint[] = "EnterFileName";
inline constexpr char kDefaultAddress[] = "localhost";
inline constexpr char kZeroSegmentsText[] = "0";
// The address edit's hint, refused as an address.
inline constexpr char kAddressHint[] = "Enter Address/IP to Host";
// A "&" marks the letter that presses the button with Alt; it is not part of
// the text the button reads back.
inline constexpr char kStartServerCaption[] = "S&tart Server";
inline constexpr char kConnectCaption[] = "Co&nnect";
// While work runs, the start button ends it.
inline constexpr char kStopCaption[] = "S&top";
// Before a mode is chosen (the template's caption).
inline constexpr char kNoModeCaption[] = "Server/Client";

// --- The window's title, its questions and the messages of refused values ---
inline constexpr char kWindowTitle[] = "Mendle";
inline constexpr char kServerWindowTitle[] = "Mendle Server";
inline constexpr char kClientWindowTitle[] = "Mendle Client";
// Between the parts of a title: "damaged.img – Mendle Client".
inline constexpr char kTitleSeparator[] = " \u2013 ";
// The quit question of each kind of work, and the verbs of its two buttons.
inline constexpr char kQuitWhileServingText[] = "The server is running. Stop it and quit?";
inline constexpr char kQuitWhileCalculatingText[] = "A CRC-32 calculation is running. Stop it and quit?";
// Alt and the marked letter press a button of the question.
inline constexpr char kStopAndQuitVerb[] = "&Stop and Quit";
inline constexpr char kKeepRepairingVerb[] = "&Keep Repairing";
inline constexpr char kKeepServingVerb[] = "&Keep Serving";
inline constexpr char kKeepCalculatingVerb[] = "&Keep Calculating";
// The keys that quit, as Quit does.
inline constexpr char kQuitKeys[] = "Ctrl+Q";

// --- What each control does, in a sentence: its tooltip ---
inline constexpr char kQuitTip[] = "Ends mendle (Ctrl+Q), asking first while work runs.";
inline constexpr char kCheckStatsTip[] = "Shows the file's size and how many blocks of this size it makes.";
inline constexpr char kCalcCrcTip[] = "Calculates the CRC-32 of the whole file.";
inline constexpr char kChooseFileTip[] = "Chooses the file in a file chooser (Ctrl+O).";
inline constexpr char kFilePathTip[] =
    "The file: the good copy that a server sends from, or the damaged copy that a client repairs in place.";
inline constexpr char kAddressTip[] =
    "The server to repair from: a host name or address, host:port, or the web address of a published file.";
inline constexpr char kPortTip[] =
    "The TCP port the server listens on and the client connects to, 1 to 10000.";
inline constexpr char kBlockSizeTip[] =
    "The size of the blocks compared, 1 to 1024 KB; a server takes its client's block size.";
inline constexpr char kBlockSpinTip[] = "Raises or lowers the block size by 1 KB.";
inline constexpr char kServerTip[] = "Serves this file, the good copy, to a client that repairs its copy.";
inline constexpr char kClientTip[] = "Repairs this file, the damaged copy, from a server's good copy.";
// The start button's, for each of its captions.
inline constexpr char kNoModeTip[] = "Choose Server or Client first: this button then starts the work.";
inline constexpr char kStartServerTip[] = "Waits for a client and sends it the blocks its copy lacks.";
inline constexpr char kConnectTip[] =
    "Connects to the server and overwrites the blocks that differ in place.";
inline constexpr char kStopTip[] = "Stops the work; a repair keeps the whole blocks it has already written.";
// A value the form cannot take, named with its field and range.
inline constexpr char kPortPrompt[] = "Port must be a whole number from 1 to 10000";
inline constexpr char kBlockSizePrompt[] = "BlockSize (KB) must be a whole number from 1 to 1024";

// --- The transfer line's percent after "Transferred <done> of <total>" ---
// " – 41 %".
inline constexpr char kTransferPercentFormat[] = " \u2013 %d %%";
// --- Under the bar while blocks come ---
// "18.7 MiB of 45.7 MiB", or "15.5 MiB sent" where the bytes' total is unknown,
// then ", 3.2 MiB/s" and ", 8 s left" once a rate is known.
inline constexpr char kTransferBytesFormat[] = "%s of %s";
inline constexpr char kTransferSentFormat[] = "%s sent";
inline constexpr char kTransferRateFormat[] = ", %s/s";
inline constexpr char kTransferLeftFormat[] = ", %s left";

// --- The summary under the bar once an exchange has completed ---
// "Repaired 12 of 2,926 blocks (192.0 KiB of 45.7 MiB) in 0.8 s".
inline constexpr char kRepairedSummaryFormat[] = "Repaired %s of %s blocks (%s of %s) in %s";
// "Sent 12 of 2,926 blocks (192.0 KiB of 45.7 MiB) in 0.8 s".
inline constexpr char kSentSummaryFormat[] = "Sent %s of %s blocks (%s of %s) in %s";

// --- The line under the bar after a transfer that did not complete ---
inline constexpr char kStoppedRepairKeptFormat[] =
    "Stopped: %s of %s blocks repaired, run again for the rest";
inline constexpr char kEndedRepairKeptFormat[] =
    "Not completed: %s of %s blocks repaired, run again for the rest";
inline constexpr char kStoppedServeKeptFormat[] = "Stopped: %s of %s blocks sent";
inline constexpr char kEndedServeKeptFormat[] = "Not completed: %s of %s blocks sent";
