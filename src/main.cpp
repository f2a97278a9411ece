#include "console/form1.h"
#include "platform/toolkit/application.h"

#include <QIcon>

int main(int argc, char *argv[])
{
    TApplication application(argc, argv);
    application.setTitle(QStringLiteral("Pellum"));
    application.setWindowIcon(QIcon(QStringLiteral(":/pellum/pellum.png")));

    TForm1 Form1;
    Form1.show();
    application.Run();
    // Closing the window ends the loop; the window and all it owns go with it.
    return 0;
}
