// The sticky-note windows on Qt WebEngine: one small frameless, always-on-top
// window per note, off the task bar, each with its own view of the note page
// in the main window's profile. The host opens, paints, moves and closes them
// for the local API, keeps them in the sticky store, reopens them at start,
// steps them aside for a full-screen window, and has every page save before
// the client quits.
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/quelt-client/desktop.h"
#include "cmd/quelt-client/origin.h"
#include "cmd/quelt-client/shell.h"
#include "cmd/quelt-client/sticky_desk.h"
#include "cmd/quelt-client/sticky_qt.h"
#include "cmd/quelt-client/sticky_rules.h"
#include "internal/base/url.h"
#include "internal/server/server.h"

namespace quelt::shell {

namespace {

using namespace std::chrono_literals;

constexpr auto kOnUI = 10s;           // a window operation asked from another task
constexpr auto kCloseAnswer = 2s;     // a page's answer to a close request
// Longer than kCloseAnswer, so a silent page's close is settled by its 2-second timer before the
// caller stops waiting at 3.
constexpr auto kCloseWait = 3s;       // the API's wait for the outcome of a close
constexpr auto kQuitWait = 1500ms;    // the pages' answers before a quit
constexpr int kWatchMs = 2000;        // the full-screen check
constexpr int kGeometrySettleMs = 400;  // a move or resize is stored once it rests

const Error ErrClosing = Error::New("sticky notes: the client is closing");
const Error ErrNoWindow = Error::New("sticky notes: the client window is not there");
const Error ErrNoAnswer = Error::New("sticky notes: the window thread did not answer");

class NoteWindow;

// Right and bottom are exclusive. QRect::right() would be one less, so they are computed: x = 100
// and width 300 give 400.
sticky::Rect rectOf(const QRect& r) { return {r.x(), r.y(), r.x() + r.width(), r.y() + r.height()}; }

// Each screen is given twice: its full area, and the part left free by panels.
std::vector<NoteScreen> screens() {
  std::vector<NoteScreen> out;
  for (QScreen* s : QGuiApplication::screens()) out.push_back({rectOf(s->geometry()), rectOf(s->availableGeometry())});
  return out;
}

class Host;
Host* theHost = nullptr;  // set once by NoteHost, lives for the process

// One note window: the page inset by the resize border, which shows the paper.
class NoteWindow : public QWidget {
 public:
  NoteWindow(std::string note, std::string collection, QColor paper)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
        note_(std::move(note)),
        collection_(std::move(collection)),
        paper_(paper) {
    // Notes appear without taking the keyboard focus from the window in use.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle("Quelt Corvel");
    setMinimumSize(kNoteMinWidth, kNoteMinHeight);
    // Without tracking, move events come only while a button is held, and the cursor would not
    // change over the border.
    setMouseTracking(true);
    view_ = new QWebEngineView(this);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->setGeometry(rect().adjusted(kNoteBorder, kNoteBorder, -kNoteBorder, -kNoteBorder));
    // One shot, restarted by each move or resize, so a long drag leads to one store write after it
    // rests.
    settle_.setSingleShot(true);
    settle_.setInterval(kGeometrySettleMs);
  }

  const std::string& note() const { return note_; }
  const std::string& collection() const { return collection_; }
  QWebEngineView* view() const { return view_; }
  sticky::Reloads& reloads() { return reloads_; }
  // Set once the renderer is given up on; from then on the page is not asked to save.
  bool dead = false;
  QTimer& settle() { return settle_; }

  void setPaper(QColor c) {
    paper_ = c;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), paper_);
  }
  void resizeEvent(QResizeEvent* e) override {
    // The view leaves the border uncovered, so presses there reach this widget and not the page.
    view_->setGeometry(rect().adjusted(kNoteBorder, kNoteBorder, -kNoteBorder, -kNoteBorder));
    settle_.start();
    QWidget::resizeEvent(e);
  }
  void moveEvent(QMoveEvent* e) override {
    settle_.start();
    QWidget::moveEvent(e);
  }
  // The border resizes the window through the window manager.
  void mousePressEvent(QMouseEvent* e) override {
    Qt::Edges edges = edgesAt(e->position().toPoint());
    // windowHandle is null until the native window exists.
    if (e->button() == Qt::LeftButton && edges && windowHandle()) {
      windowHandle()->startSystemResize(edges);
      return;
    }
    QWidget::mousePressEvent(e);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    Qt::Edges edges = edgesAt(e->position().toPoint());
    // Opposite corners share a diagonal cursor: top left with bottom right, top right with bottom
    // left.
    bool diagonalA = edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge);
    bool diagonalB = edges == (Qt::TopEdge | Qt::RightEdge) || edges == (Qt::BottomEdge | Qt::LeftEdge);
    if (diagonalA) {
      setCursor(Qt::SizeFDiagCursor);
    } else if (diagonalB) {
      setCursor(Qt::SizeBDiagCursor);
    } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
      setCursor(Qt::SizeHorCursor);
    } else if (edges) {
      setCursor(Qt::SizeVerCursor);
    } else {
      unsetCursor();
    }
    QWidget::mouseMoveEvent(e);
  }
  void changeEvent(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  // The sides a press at p resizes: the 5-pixel border, with 15-pixel corners.
  Qt::Edges edgesAt(QPoint p) const {
    constexpr int kCorner = 15;
    Qt::Edges out;
    bool left = p.x() < kNoteBorder, right = p.x() >= width() - kNoteBorder;
    bool top = p.y() < kNoteBorder, bottom = p.y() >= height() - kNoteBorder;
    bool nearLeft = p.x() < kCorner, nearRight = p.x() >= width() - kCorner;
    bool nearTop = p.y() < kCorner, nearBottom = p.y() >= height() - kCorner;
    // A corner needs the point in the border on one axis and within 15 pixels of the corner on the
    // other. With a 5-pixel border on a 300 x 300 window, (10, 2) gives top and left, (100, 2) top
    // alone, and (10, 10) nothing.
    if (left || ((top || bottom) && nearLeft)) out |= Qt::LeftEdge;
    if (right || ((top || bottom) && nearRight)) out |= Qt::RightEdge;
    if (top || ((left || right) && nearTop)) out |= Qt::TopEdge;
    if (bottom || ((left || right) && nearBottom)) out |= Qt::BottomEdge;
    return out;
  }

  std::string note_;
  std::string collection_;
  QColor paper_;
  QWebEngineView* view_;
  sticky::Reloads reloads_;
  QTimer settle_;
};

// Connects the local API, whose calls come from other tasks, with the note windows, which belong
// to the UI thread. Calls that need a result go through onUI and wait; the others are handed over
// with Dispatch. byNote_ is the UI thread's record of windows, and open_ and collections_ repeat
// part of it under mu_ for the other tasks. book_ matches save requests to the pages' answers, and
// store_ keeps the notes for the next start.
class Host : public server::StickyHost,
             public server::StickyAccounts,
             public server::StickyFlushRequests,
             public server::StickyMover {
 public:
  explicit Host(std::shared_ptr<sticky::Store> store) : store_(std::move(store)) {}

  // ---- the local API's operations (any task) --------------------------------

  bool Ready() override { return attached_; }

  Error Open(const std::string& note, const std::string& collection) override {
    if (quitting_) return ErrClosing;
    if (!attached_) return ErrNoWindow;
    // The strings are captured by copy, so work still queued when the wait runs out does not refer
    // to the caller's arguments.
    auto r = onUI<Error>([=, this] { return create(note, collection, std::nullopt); }, kOnUI);
    if (!r) return attached_ ? ErrNoAnswer : ErrNoWindow;
    return *r;
  }

  // Works in two stages: the UI thread starts the close and hands back a wait object, then this
  // task waits on it. Waiting on the UI thread would block the very step that completes it. False
  // covers no window, no answer in time and a page that reports it did not save.
  bool Close(const std::string& note) override {
    auto wait = onUI<std::shared_ptr<CloseWait>>([=, this] { return requestClose(note); }, kOnUI);
    if (!wait || !*wait) return false;
    return (*wait)->Wait(kCloseWait).value_or(false);
  }

  Listing List() override {
    Listing out{{}, kNoteLimit};
    std::set<std::string> open;
    {
      std::lock_guard lock(mu_);
      // Copied so that the lock is free again: collectionOf takes the same mutex, which is not
      // recursive.
      open = open_;
    }
    for (const auto& s : store_->List()) {
      // erase reports whether the note had a window, and what remains are windows the store does
      // not list. With A, B, C stored and B, C, D open, the result is B, C and then D.
      if (open.erase(s.note)) out.notes.push_back({s.note, collectionOf(s.note, s.collection)});
    }
    for (const auto& note : open) out.notes.push_back({note, collectionOf(note, "")});
    return out;
  }

  bool Paint(const std::string& note, const std::string& colour) override {
    // An unreadable colour is refused before the UI thread is involved, so the store never
    // receives it from here.
    auto rgb = ParseColour(colour);
    if (!rgb) return false;
    auto r = onUI<bool>(
        [=, this] {
          NoteWindow* w = find(note);
          if (!w) return false;
          w->setPaper(QColor::fromRgb(*rgb));
          store_->Paint(note, colour);
          return true;
        },
        kOnUI);
    return r.value_or(false);
  }

  // An answer without a request number is passed on as request 0.
  bool Flushed(const std::string& note, bool saved) override { return FlushedRequest(note, saved, 0); }

  bool FlushedRequest(const std::string& note, bool saved, uint64_t request) override {
    bool heard;
    {
      std::lock_guard lock(mu_);
      // The result says whether the note has a window, not whether its answer was expected.
      heard = open_.count(note) > 0;
    }
    // A nonzero id names a close that this answer settles; finishing it touches the window, so it
    // moves to the UI thread.
    if (uint64_t id = book_.Answer(note, request)) {
      (void)Dispatch([=, this] { closeAnswered(note, id, saved); });
    }
    return heard;
  }

  void AccountChanged(const std::string& authority, const std::string& user) override {
    (void)Dispatch([=, this] {
      // Collected first because closeWindow erases from byNote_, which would break a loop running
      // over it. The windows close without removal, so their entries stay in the store.
      std::vector<NoteWindow*> all;
      for (auto& [_, w] : byNote_) all.push_back(w);
      store_->Claim(sticky::AccountOf(authority, user));
      for (NoteWindow* w : all) closeWindow(w, false);
      driveLogf("sticky: the profile now names another account; %zu sticky note(s) of the previous one closed",
                all.size());
    });
  }

  bool Drag(const std::string& note) override {
    auto r = onUI<bool>(
        [=, this] {
          NoteWindow* w = find(note);
          // The window manager takes over the move; false also covers a platform that refuses it.
          return w && w->windowHandle() && w->windowHandle()->startSystemMove();
        },
        kOnUI);
    return r.value_or(false);
  }

  // ---- the shell's side (UI thread) ----------------------------------------

  void attach(const std::string& url) {
    auto [u, err] = ParseURL(url);
    std::string origin = OriginOf(url);
    // A URL without a usable origin leaves attached_ false, so Open keeps answering ErrNoWindow.
    if (err || origin.empty()) return;
    base_ = origin;
    for (const auto& [k, v] : ParseQuery(u.rawQuery)) {
      if (k == "token") token_ = v;
    }
    desk_ = Desk::Open();
    attached_ = true;
    // watchFullscreen uses desk_ unchecked, which holds because its timer exists only when the
    // desk opened.
    if (desk_) {
      auto* timer = new QTimer(mainWidget());
      QObject::connect(timer, &QTimer::timeout, timer, [this] { watchFullscreen(); });
      timer->start(kWatchMs);
    }
  }

  void restoreAll() {
    auto list = store_->List();
    restoreStart_ = std::chrono::steady_clock::now();
    restoring_ = 0;
    // The account goes along with the list so that later steps can tell when the list no longer
    // belongs to the current one.
    restoreNext(std::make_shared<std::vector<sticky::Sticky>>(std::move(list)), 0, store_->Account());
  }

  void beforeQuit(std::function<void()> then) {
    // Set first, so Open, create, the restore and the full-screen check stop while the answers are
    // gathered.
    quitting_ = true;
    std::vector<std::string> notes;
    for (auto& [note, _] : byNote_) notes.push_back(note);
    auto request = book_.StartQuit(notes);
    if (!request) {
      then();
      return;
    }
    for (auto& [note, w] : byNote_) {
      // A page that cannot be asked is marked as answered on its behalf, so the wait is not spent
      // on it.
      if (!askFlush(w, "quit", *request)) (void)book_.Answer(note, *request);
    }
    // The wait needs its own thread: the UI thread has to stay free for the pages' scripts to run
    // and save.
    std::thread([this, then = std::move(then)] {
      if (!book_.WaitQuit(kQuitWait)) driveLog("sticky: not every note answered before the quit");
      // then runs back on the UI thread. If it can no longer be handed over there, the process
      // ends here so that the quit still happens.
      if (!Dispatch(then)) std::_Exit(0);
    }).detach();
  }

  void requestCloseFromWindow(NoteWindow* w) { (void)requestClose(w->note()); }
  // Activation updates the order in the store, which watchFullscreen later uses for stacking.
  void raised(NoteWindow* w) { store_->Raise(w->note()); }

 private:
  NoteWindow* find(const std::string& note) const {
    auto it = byNote_.find(note);
    return it == byNote_.end() ? nullptr : it->second;
  }

  std::string collectionOf(const std::string& note, const std::string& fallback) {
    std::lock_guard lock(mu_);
    auto it = collections_.find(note);
    return it == collections_.end() ? fallback : it->second;
  }

  static QColor paperOf(const std::string& colour) {
    auto rgb = ParseColour(colour);
    if (!rgb) {
      // An empty or unreadable colour falls back to a default paper chosen by the theme: lightness
      // runs from 0 to 255, and 128 or more counts as light.
      bool light = QGuiApplication::palette().color(QPalette::Window).lightness() >= 128;
      rgb = ParseColour(DefaultPaper(light));
    }
    return QColor::fromRgb(*rgb);
  }

  // Opens the window for a note on the UI thread; a note that is already open is a success with
  // nothing done. The window is registered before its page loads and stored only after it is
  // shown, so a refusal by the store has to take the window down again.
  Error create(const std::string& note, const std::string& collection, std::optional<sticky::Sticky> remembered) {
    // Checked again because a quit can begin while the request is queued.
    if (quitting_) return ErrClosing;
    if (find(note)) return {};
    if (base_.empty() || !sharedProfile()) return ErrNoWindow;
    if (byNote_.size() >= static_cast<size_t>(kNoteLimit)) return server::ErrStickyLimit;
    // A note closed without removal still has an entry, so it returns with its former place and
    // colour.
    if (!remembered) remembered = store_->Get(note);

    std::optional<sticky::Rect> mainRect, mainWork, primaryWork;
    if (QWidget* m = mainWidget()) {
      // A hidden or minimised main window gives no rectangle to place the note by, only its
      // screen's free area.
      if (m->isVisible() && !m->isMinimized()) mainRect = rectOf(m->frameGeometry());
      if (QScreen* s = m->screen()) mainWork = rectOf(s->availableGeometry());
    }
    if (QScreen* p = QGuiApplication::primaryScreen()) primaryWork = rectOf(p->availableGeometry());
    sticky::Rect r = NoteGeometry(remembered, screens(), mainRect, mainWork, primaryWork, store_->List());

    auto* w = new NoteWindow(note, collection, paperOf(remembered ? remembered->color : ""));
    // The note's page stays on the client's origin and gets no device.
    QWebEnginePage* page = newOriginPage(sharedProfile(), base_, false, w->view());
    w->view()->setPage(page);
    // The window is the context object, so the connection ends with it and the lambda never sees a
    // deleted w.
    QObject::connect(&w->settle(), &QTimer::timeout, w, [this, w] { storeGeometry(w); });
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, w,
                     [this, w](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                       rendererEnded(w, static_cast<int>(status), code);
                     });
    byNote_[note] = w;
    {
      std::lock_guard lock(mu_);
      open_.insert(note);
      collections_[note] = collection;
    }

    w->setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
    // The page is the caption: a press on its header asks the host to move
    // the window, since this engine has no drag regions.
    w->view()->load(QUrl(QString::fromStdString(NotePageAddress(base_, token_, note, collection, "host"))));
    // Asked before and after show: the property serves a window not yet mapped, the message one
    // that is.
    if (desk_) desk_->KeepOffTaskbar(w->winId());
    w->show();
    if (desk_) {
      desk_->KeepOffTaskbar(w->winId());
      // The check acts only when the state changes, so a note opened while the others are aside
      // has to join them here.
      if (aside_) desk_->SetAside(w->winId(), true);
    }

    // Read back rather than taken from r, since the minimum size can have enlarged the window.
    QRect g = w->geometry();
    if (remembered) {
      store_->Move(note, g.x(), g.y(), g.width(), g.height());
    } else if (auto err = store_->Add(note, collection, g.x(), g.y(), g.width(), g.height(), "")) {
      if (Is(err, sticky::ErrAlreadyOnDesktop)) {
        store_->Move(note, g.x(), g.y(), g.width(), g.height());
      } else {
        // Closed without removal because the store took no entry for it.
        closeWindow(w, false);
        return server::ErrStickyLimit;
      }
    }
    return {};
  }

  void storeGeometry(NoteWindow* w) {
    // A hidden window's position is not one the user chose.
    if (!w->isVisible()) return;
    QRect g = w->geometry();
    store_->Move(w->note(), g.x(), g.y(), g.width(), g.height());
  }

  // Asks the page to save; false when it cannot be asked.
  bool askFlush(NoteWindow* w, const char* why, uint64_t request) {
    if (w->dead || !w->view()->page()) return false;
    // A page that has not defined QueltSticky yet ignores the call and sends no answer, which the
    // timeouts cover. The word in why goes into the script unescaped, so it must stay a plain one
    // such as "close" or "quit".
    w->view()->page()->runJavaScript(
        QString("window.QueltSticky && window.QueltSticky.flush('%1', %2)").arg(why).arg(request));
    // True means the request went out, not that anything was saved.
    return true;
  }

  std::shared_ptr<CloseWait> requestClose(const std::string& note) {
    NoteWindow* w = find(note);
    if (!w) return nullptr;
    auto [wait, fresh] = book_.BeginClose(note);
    // A second close of the same note joins the one under way, and the page is asked once.
    if (!fresh) return wait;
    if (!askFlush(w, "close", wait->id())) {
      (void)book_.TakeClose(note, wait->id());
      driveLogf("sticky: %s closed with no page to save it; it stays for the next start", note.c_str());
      // Nothing confirmed the text, so the entry stays in the store. The caller still gets true,
      // since the window is gone.
      closeWindow(w, false);
      wait->Complete(true);
      return wait;
    }
    // No answer in time counts as saved: a page that cannot answer must not
    // keep its window for ever.
    QTimer::singleShot(kCloseAnswer, mainWidget(), [this, note, id = wait->id()] { closeAnswered(note, id, true); });
    return wait;
  }

  void closeAnswered(const std::string& note, uint64_t id, bool saved) {
    // Reached from the page's answer and from the timer. Whichever comes second finds no wait
    // under this id and leaves.
    auto wait = book_.TakeClose(note, id);
    if (!wait) return;
    NoteWindow* w = find(note);
    // A page that reports a failed save keeps its window, so the text is not lost, and the caller
    // gets false.
    if (saved && w) closeWindow(w, true);
    wait->Complete(saved && w);
  }

  // Closes the window; the note leaves the store only when remove is set.
  void closeWindow(NoteWindow* w, bool remove) {
    std::string note = w->note();
    byNote_.erase(note);
    {
      std::lock_guard lock(mu_);
      open_.erase(note);
      collections_.erase(note);
    }
    book_.Forget(note);
    // A pending timer would otherwise fire for a note that has just been closed.
    w->settle().stop();
    w->hide();
    // Deletion is deferred because this can run inside the window's own event: with a dead page,
    // closeEvent leads through requestClose straight to here.
    w->deleteLater();
    if (remove) store_->Remove(note);
  }

  void rendererEnded(NoteWindow* w, int status, int code) {
    // A normal end needs nothing, and a window no longer registered is already on its way out.
    if (status == QWebEnginePage::NormalTerminationStatus || find(w->note()) != w) return;
    if (w->reloads().Allow(std::chrono::steady_clock::now())) {
      driveLogf("sticky: %s lost its renderer (%d); reloading", w->note().c_str(), code);
      w->view()->reload();
    } else {
      // Reloading stops so that a page that keeps crashing does not loop. Closing it later skips
      // the save, and the note returns at the next start.
      w->dead = true;
      driveLogf("sticky: %s failed again (%d); not reloaded any more", w->note().c_str(), code);
    }
  }

  // Opens one note per step and queues the next, so the UI thread can handle other events in
  // between. A quit or a change of account between steps ends the chain.
  void restoreNext(std::shared_ptr<std::vector<sticky::Sticky>> list, size_t i, std::string account) {
    if (quitting_ || store_->Account() != account) return;
    if (i >= list->size()) {
      if (restoring_ == 0 && !list->empty()) logRestored(list->size());
      return;
    }
    const sticky::Sticky& s = (*list)[i];
    // The list is a snapshot; the store is asked again because the note can have been removed or
    // changed since.
    if (auto current = store_->Get(s.note)) {
      if (auto err = create(current->note, current->collection, current)) {
        driveLogf("sticky: %s could not be reopened: %s", s.note.c_str(), err.message().c_str());
        // A note over the limit leaves the store; one that failed for another reason stays.
        if (Is(err, server::ErrStickyLimit)) store_->Remove(s.note);
      } else if (NoteWindow* w = find(s.note)) {
        restoring_++;
        // The handler has to disconnect itself, yet connect returns the handle only after the
        // lambda is built, so both share this holder. Without the disconnect a later reload would
        // count down again.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = QObject::connect(w->view(), &QWebEngineView::loadFinished, w, [this, once, n = list->size()](bool) {
          QObject::disconnect(*once);
          if (--restoring_ == 0) logRestored(n);
        });
      }
    }
    (void)Dispatch([this, list, i, account] { restoreNext(list, i + 1, account); });
  }

  void logRestored(size_t n) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restoreStart_);
    driveLogf("sticky: %zu note(s) reopened, their pages loaded in %lld ms", n, static_cast<long long>(ms.count()));
  }

  // Notes step aside while the active window is full screen on their screen.
  void watchFullscreen() {
    if (quitting_ || byNote_.empty()) return;
    std::vector<sticky::Rect> rects;
    // Collected from the live windows, since a note can have moved since its geometry was last
    // stored.
    for (auto& [_, w] : byNote_) rects.push_back(rectOf(w->geometry()));
    auto fs = desk_->ActiveFullscreen();
    bool aside = fs && CoversNotes(*fs, rects, screens());
    // Requests go out on a change, not at each two-second tick.
    if (aside == aside_) return;
    aside_ = aside;
    driveLogf("sticky: full-screen window %s, %s", aside ? "active" : "gone", aside ? "stepping aside" : "back on top");
    std::vector<NoteWindow*> order;
    for (const auto& s : store_->List()) {
      if (NoteWindow* w = find(s.note)) order.push_back(w);
    }
    // Lowering runs backwards and raising forwards. Where the manager puts the latest request at
    // the outer end, A, B, C are lowered as C, B, A and raised as A, B, C, which leaves C topmost
    // both times.
    if (aside) std::reverse(order.begin(), order.end());
    for (NoteWindow* w : order) desk_->SetAside(w->winId(), aside);
  }

  std::shared_ptr<sticky::Store> store_;
  std::mutex mu_;                                  // guards the two below
  std::set<std::string> open_;                     // notes with a window, for other tasks
  std::map<std::string, std::string> collections_;
  std::map<std::string, NoteWindow*> byNote_;      // UI thread only
  std::string base_, token_;                       // set once by attach
  std::unique_ptr<Desk> desk_;
  FlushBook book_;
  // Atomic because the API's tasks read these two without mu_.
  std::atomic<bool> attached_{false};
  std::atomic<bool> quitting_{false};
  bool aside_ = false;                             // UI thread only
  std::chrono::steady_clock::time_point restoreStart_;
  // Restored pages still loading; UI thread only.
  size_t restoring_ = 0;
};

void NoteWindow::changeEvent(QEvent* e) {
  // ActivationChange also comes when the window loses activation, hence the second test.
  if (e->type() == QEvent::ActivationChange && isActiveWindow() && theHost) theHost->raised(this);
  QWidget::changeEvent(e);
}

void NoteWindow::closeEvent(QCloseEvent* e) {
  // Closing asks the page to save first; the host closes the window.
  e->ignore();
  if (theHost) theHost->requestCloseFromWindow(this);
}

// Keeps the host alive for the process; theHost is the plain pointer to the same object.
std::shared_ptr<Host> hostRef;

}  // namespace

std::shared_ptr<server::StickyHost> NoteHost(std::shared_ptr<sticky::Store> store) {
  // The first store wins: a later call returns the same host and drops its argument.
  if (!hostRef) {
    hostRef = std::make_shared<Host>(std::move(store));
    theHost = hostRef.get();
  }
  return hostRef;
}

void attachNotes(const std::string& url) {
  // Has to precede restoreNotes, because create refuses to open a note while the origin is empty.
  if (theHost) theHost->attach(url);
}

void restoreNotes() {
  if (theHost) (void)Dispatch([] { theHost->restoreAll(); });
}

void notesBeforeQuit(std::function<void()> then) {
  if (theHost) {
    theHost->beforeQuit(std::move(then));
  } else {
    // Without a host there are no pages to save, so the quit goes on at once.
    then();
  }
}

}  // namespace quelt::shell
