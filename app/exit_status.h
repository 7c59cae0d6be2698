#pragma once

// How a run ended, as the parent reads it from the exit status.
enum ExitStatus {
  ExitCleanStop = 0,              // the file holds more than a header
  ExitUsage = 2,                  // the output path operand is missing
  ExitRecordFailed = 3,           // the recorder did not start recording
  ExitRecorderInitFailed = 4,     // the recorder could not be constructed
  ExitNoAudio = 5,                // the file is missing or empty after the stop
  ExitHeaderOnly = 6,             // the file holds 1 to 64 bytes after the stop
  ExitAccessRefused = 7,          // microphone access restricted, denied or refused
  ExitStoppedBeforeRecorder = 8,  // a stop arrived before a recorder existed
};
