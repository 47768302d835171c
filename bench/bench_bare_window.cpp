// The anchor of the start-up benchmark: a Qt program that does nothing but
// show an empty main window, the least any Qt window program pays to start.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow win;
  win.setWindowTitle("bare window");
  win.resize(980, 700);
  win.show();
  return QApplication::exec();
}
