/*
 * Runs the restore behind a small native window. Create builds the window and sets a 50 ms timer,
 * Loop pumps messages, and the timer's first tick starts a worker thread that calls RunRestore.
 * The worker leaves the controls to the window's thread: it posts bar changes, sends start-up
 * errors and waits for the answer, and posts kRunFinished as its last act. That message joins the
 * worker and destroys the window, which ends Loop with the exit status. Create must therefore
 * succeed before Loop is called.
 */
#include "frontends/win32/FormBackhaul.h"

#include "backends/odbc/OdbcDatabase.h"
#include "platform/Platform.h"
#include "run/Program.h"

#include <commctrl.h>

#include <utility>

namespace {

// Posted by the worker: wParam the bar's id, lParam the value.
constexpr UINT kBarMax = WM_APP + 1;
constexpr UINT kBarPosition = WM_APP + 2;
// Sent by the worker (so it waits): lParam the message text, a const std::string*.
constexpr UINT kStartupError = WM_APP + 3;
// Posted by the worker when the run has ended.
constexpr UINT kRunFinished = WM_APP + 4;
constexpr UINT_PTR kTimer1 = 1;

const wchar_t kClassName[] = L"TFormBackhaul";

// Sizes are written for 96 dots per inch. MulDiv rounds to the nearest whole: at 144 dpi, 34
// becomes 51 and 11 becomes 17 (from 16.5).
int Scale(int value, int dpi)
{
    return MulDiv(value, dpi, 96);
}

int ScreenDpi()
{
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

// The negative height asks for the height of the characters themselves; a positive one would mean
// the line cell, with its internal leading, and give smaller text.
HFONT MakeFont(const wchar_t* face, int height, bool bold, int dpi)
{
    return CreateFontW(-Scale(height, dpi), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, RUSSIAN_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

// With no sizing border or maximize box the window keeps its size, which the fixed places in
// Layout rely on.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME;

} // namespace

std::wstring Wide(const std::string& text, UINT codePage)
{
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
    if (text.empty())
        return {};
    // The first call only measures, the second fills. As the byte count is passed, no terminator
    // is counted: two UTF-8 bytes that form one Cyrillic letter give a length of 1.
    const int length = MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

void TPostedBar::MaxChanged(int max)
{
    // Posting does not wait, so a busy window does not hold up the run.
    PostMessageW(form_.window_, kBarMax, WPARAM(id_), LPARAM(max));
}

void TPostedBar::PositionChanged(int position)
{
    PostMessageW(form_.window_, kBarPosition, WPARAM(id_), LPARAM(position));
}

// The status starts as cancelled, which is what Loop answers when the window is closed before the
// timer has started the run.
TFormBackhaul::TFormBackhaul(std::string program, std::string settingsPath)
    : program_(std::move(program)), settingsPath_(std::move(settingsPath)), exitStatus_(kExitCancelled)
{
}

TFormBackhaul::~TFormBackhaul()
{
    cancel_ = true;
    // Destroying a std::thread that is still joinable ends the program, and the worker uses this
    // object until it returns, so the join comes before anything is released.
    if (worker_.joinable())
        worker_.join();
    for (HGDIOBJ object : {HGDIOBJ(font_), HGDIOBJ(buttonFont_)})
        if (object)
            DeleteObject(object);
    if (glyph_)
        DestroyIcon(glyph_);
}

bool TFormBackhaul::Create(HINSTANCE instance, int show)
{
    // Registers the progress bar and tooltip classes, which the CreateWindowExW calls below name.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = HBRUSH(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kClassName;
    if (!RegisterClassExW(&windowClass))
        return false;

    const int dpi = ScreenDpi();
    // The scaled size is that of the client area; AdjustWindowRectEx grows it by caption and
    // borders, moving left and top below zero, hence the subtractions below. It needs the same
    // styles as the window to get this right.
    RECT frame{0, 0, Scale(414, dpi), Scale(89, dpi)};
    AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
    const std::wstring caption = Wide(kCaption, CP_UTF8);
    // The last argument hands this object to Procedure, which sets window_ during the call, before
    // it returns here.
    window_ = CreateWindowExW(kExStyle, kClassName, caption.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                              frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, this);
    if (!window_)
        return false;

    // In the order the window declares them.
    auto child = [&](const wchar_t* kind, const wchar_t* text, DWORD style, int id) {
        // Controls start with no size, as Layout places them. For a child window the menu argument
        // carries its id.
        return CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_, HMENU(INT_PTR(id)),
                               instance, nullptr);
    };
    progressBar1_ = child(PROGRESS_CLASSW, L"", 0, kProgressBar1);
    const std::wstring cancel = Wide(kCancelCaption, CP_UTF8);
    bitBtnCancel_ = child(L"BUTTON", cancel.c_str(), WS_TABSTOP | BS_PUSHBUTTON, kBitBtnCancel);
    pbCopy_ = child(PROGRESS_CLASSW, L"", 0, kPBCopy);
    for (HWND bar : {progressBar1_, pbCopy_}) {
        SendMessageW(bar, PBM_SETRANGE32, 0, 100);
        SendMessageW(bar, PBM_SETPOS, 0, 0);
    }
    // The hint, shown as the system shows tool tips.
    tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, instance, nullptr);
    if (tooltip_) {
        TOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        // The tool is named by the button's handle, and the tooltip subclasses the button to see
        // the mouse by itself, so Loop need not relay mouse messages.
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = window_;
        tool.uId = UINT_PTR(bitBtnCancel_);
        tool.lpszText = const_cast<wchar_t*>(cancel.c_str());
        SendMessageW(tooltip_, TTM_ADDTOOLW, 0, LPARAM(&tool));
    }
    Layout(dpi);
    ShowWindow(window_, show);
    UpdateWindow(window_);
    // The run starts from the message loop, once the window is already on the screen.
    SetTimer(window_, kTimer1, 50, nullptr);
    return true;
}

// Called at creation and after each change of resolution: it makes fonts and glyph afresh for the
// dpi and places the controls from their 96 dpi sizes.
void TFormBackhaul::Layout(int dpi)
{
    for (HFONT* font : {&font_, &buttonFont_})
        if (*font)
            DeleteObject(std::exchange(*font, nullptr));
    font_ = MakeFont(L"Tahoma", 11, false, dpi);
    buttonFont_ = MakeFont(L"Arial", 16, true, dpi);
    struct Place {
        HWND control;
        int left, top, width, height;
    };
    for (const Place& place :
         {Place{pbCopy_, 8, 8, 400, 20}, Place{progressBar1_, 8, 34, 400, 20}, Place{bitBtnCancel_, 318, 60, 90, 25}})
        MoveWindow(place.control, Scale(place.left, dpi), Scale(place.top, dpi), Scale(place.width, dpi),
                   Scale(place.height, dpi), TRUE);
    SendMessageW(window_, WM_SETFONT, WPARAM(font_), TRUE);
    SendMessageW(bitBtnCancel_, WM_SETFONT, WPARAM(buttonFont_), TRUE);
    // The glyph: the system's stop sign, beside the caption.
    if (glyph_)
        DestroyIcon(glyph_);
    const int side = Scale(16, dpi);
    glyph_ = HICON(LoadImageW(nullptr, MAKEINTRESOURCEW(32513 /* OIC_HAND */), IMAGE_ICON, side, side, LR_SHARED));
    // An icon loaded with LR_SHARED belongs to the system and must not be destroyed. The copy is
    // this object's own, so DestroyIcon may be called on it here and in the destructor.
    glyph_ = glyph_ ? CopyIcon(glyph_) : nullptr;
    SendMessageW(bitBtnCancel_, BM_SETIMAGE, IMAGE_ICON, LPARAM(glyph_));
}

int TFormBackhaul::Loop()
{
    MSG message;
    // GetMessageW answers 0 for WM_QUIT and -1 on an error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Esc presses the Cancel button (its id is IDCANCEL), Tab moves between controls.
        if (IsDialogMessageW(window_, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return exitStatus_;
}

void TFormBackhaul::ShowStartupError(const std::string& text)
{
    // SendMessageW returns only after Handle has shown the box and the user has dismissed it, so
    // the address of the caller's string stays valid throughout.
    SendMessageW(window_, kStartupError, 0, LPARAM(&text));
}

void TFormBackhaul::Timer1Timer()
{
    // A second tick would assign a new thread over a joinable one, which ends the program.
    KillTimer(window_, kTimer1); // the run is entered once only
    worker_ = std::thread([this] {
        exitStatus_ = RunRestore(*this, program_, settingsPath_, Logon);
        // Set before the post, so that a Close arriving from here on destroys the window instead
        // of asking a finished run to stop.
        finished_ = true;
        PostMessageW(window_, kRunFinished, 0, 0);
    });
}

void TFormBackhaul::Close()
{
    // While the run works, closing asks it to stop at a safe point; the window closes when it has.
    if (worker_.joinable() && !finished_) {
        cancel_ = true;
        return;
    }
    KillTimer(window_, kTimer1);
    DestroyWindow(window_);
}

LRESULT CALLBACK TFormBackhaul::Procedure(HWND window, UINT message, WPARAM w, LPARAM l)
{
    // WM_NCCREATE brings the pointer given to CreateWindowExW. It is kept in the window's user
    // data for later messages; those that come earlier find null there and get the default
    // handling.
    if (message == WM_NCCREATE) {
        auto* form = static_cast<TFormBackhaul*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        form->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(form));
    }
    auto* form = reinterpret_cast<TFormBackhaul*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return form ? form->Handle(message, w, l) : DefWindowProcW(window, message, w, l);
}

LRESULT TFormBackhaul::Handle(UINT message, WPARAM w, LPARAM l)
{
    switch (message) {
    case WM_TIMER:
        if (w == kTimer1)
            Timer1Timer();
        return 0;
    case WM_COMMAND:
        if (LOWORD(w) == kBitBtnCancel) // BitBtnCancelClick
            Close();
        return 0;
    case WM_CLOSE:
        Close();
        return 0;
    case kBarMax:
    case kBarPosition: {
        // Both messages carry the bar's id in w: kPBCopy means the copy bar, any other id the
        // records bar.
        HWND bar = w == kPBCopy ? pbCopy_ : progressBar1_;
        if (message == kBarMax)
            SendMessageW(bar, PBM_SETRANGE32, 0, l);
        else
            SendMessageW(bar, PBM_SETPOS, WPARAM(l), 0);
        return 0;
    }
    case kStartupError: {
        const std::wstring caption = Wide(kErrorCaption, CP_UTF8);
        // The captions are UTF-8 constants, but the error text is read in the system's ANSI code
        // page.
        const std::wstring text = Wide(*reinterpret_cast<const std::string*>(l), CP_ACP);
        MessageBoxW(window_, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
        return 0;
    }
    case kRunFinished:
        // The post was the worker's last statement, so this join is brief. DestroyWindow then
        // leads through WM_DESTROY to the WM_QUIT that ends Loop.
        if (worker_.joinable())
            worker_.join();
        DestroyWindow(window_);
        return 0;
    case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(l);
        // Windows suggests a frame for the new resolution; the window takes it first, then Layout
        // rescales the contents to the dpi in the high word of w.
        SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        Layout(HIWORD(w));
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window_, message, w, l);
    }
}
