# Precompiled headers. Qt's headers are most of what each unit of the project
# parses, the libraries' and each test's alike: one small target for each set
# of compile flags precompiles them once, and every target built with those
# flags reuses it. gcc reuses a precompiled header only where the macros it
# saw and the optimization level are the same, so the sets are: the window's
# libraries (Qt Widgets), the libraries on Qt Core alone, and the tests (Qt
# Widgets and Qt Test, at -O0).
# -Winvalid-pch says when one is passed over.
#
#   pellum_add_pch(<name> HEADERS ... LIBS ... [OPTIONS ...])
#   pellum_use_pch(<target> <name>)

set(pellum_pch_std_headers
    <algorithm> <array> <cerrno> <cstdint> <cstring> <functional> <memory> <optional> <string>
    <string_view> <utility> <vector>)
set(pellum_pch_core_headers ${pellum_pch_std_headers}
    <QByteArray> <QCoreApplication> <QDeadlineTimer> <QElapsedTimer> <QEventLoop> <QHash> <QObject>
    <QPointer> <QSocketNotifier> <QString> <QStringList> <QStringView> <QTimer>)
set(pellum_pch_widgets_headers ${pellum_pch_core_headers}
    <QAbstractScrollArea> <QAccessible> <QAccessibleWidget> <QApplication> <QClipboard> <QColor>
    <QEvent> <QFont> <QFontMetricsF> <QGuiApplication> <QKeyEvent> <QLabel> <QLineEdit>
    <QMessageBox> <QMouseEvent> <QPainter> <QPalette> <QPixmap> <QScreen> <QScrollBar> <QStyle>
    <QWidget> <QWindow>)

function(pellum_add_pch name)
    cmake_parse_arguments(P "" "" "HEADERS;LIBS;OPTIONS" ${ARGN})
    add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
    target_link_libraries(${name} PRIVATE ${P_LIBS} pellum_warnings)
    target_compile_options(${name} PRIVATE ${P_OPTIONS} -Winvalid-pch)
    target_precompile_headers(${name} PRIVATE ${P_HEADERS})
    set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF UNITY_BUILD OFF)
endfunction()

function(pellum_use_pch target name)
    target_precompile_headers(${target} REUSE_FROM ${name})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()
