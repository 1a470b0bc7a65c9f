// Between the main window and the note windows, both on Qt: the shared web
// profile and the main window, which the notes place themselves beside.
#pragma once

#include <functional>
#include <string>

class QObject;
class QWebEngineProfile;
class QWebEnginePage;
class QWidget;

namespace quelt::shell {

// window_qt.cpp: the one profile of every view, and the main window (UI
// thread only; none before the window exists).
QWebEngineProfile* sharedProfile();
QWidget* mainWidget();
// A page kept to origin (no other address, no new windows) that grants the
// microphone and camera to that origin when devices is set, and nothing else.
QWebEnginePage* newOriginPage(QWebEngineProfile* profile, const std::string& origin, bool devices, QObject* parent);

// sticky_qt.cpp, UI thread: the main window shows url; notes may open.
void attachNotes(const std::string& url);
// UI thread: reopens the notes of the last run, one per turn of the loop.
void restoreNotes();
// UI thread: asks every open note to save, then runs then on the UI thread
// (at once without notes, else when all answered or after 1.5 s).
void notesBeforeQuit(std::function<void()> then);

}  // namespace quelt::shell
