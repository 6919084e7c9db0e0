// The run: start-up reading, logon and the job stage, with the run report. Plain C++: each
// front-end calls it on a worker thread of its own and shows what it is told.
#pragma once

#include "catalog/Query.h"
#include "folders/JobWindow.h"

#include <string>

// What the run needs of the front-end's window.
class TRunWindow : public TJobWindow {
public:
    // Shows a start-up failure message; returns once the user has dismissed it.
    virtual void ShowStartupError(const std::string& text) = 0;
    // Writes a line of the run report (its line break included) to the terminal: standard error,
    // unless the front-end draws there itself.
    virtual void ReportLine(const std::string& line);
    // Shows a line of a dry run's plan: standard output.
    virtual void PlanLine(const std::string& line);
};

// The window's texts (UTF-8), the same in every front-end.
inline constexpr char kCaption[] = "Разархивирование текущего архива";
inline constexpr char kCancelCaption[] = "Отмена"; // the Cancel button's caption and hint
inline constexpr char kErrorCaption[] = "Ошибка";  // the start-up message box's caption

// Start-up failure messages (UTF-8), shown as they stand with the path or alias appended.
inline constexpr char kNoSettingsFile[] = "Не найден файл с имеенем ";
inline constexpr char kNoAlias[] = "Не задано имя базы";
inline constexpr char kNoConnection[] = "Нет связи с базой данных ";

// The whole run: reads the alias from `settingsPath`, logs on through `logon`, restores the
// current archive unless Cancel was asked for first, and writes the run report under `program`'s
// name. Answers the program's exit status. `dryRun`: reads as the restore would, changes nothing
// and shows what it would do (restore/DryRun.h), with the status it would give.
int RunRestore(TRunWindow& window, const std::string& program, const std::string& settingsPath, LogonFunction logon,
               bool dryRun = false);
