Attribute VB_Name = "Velkarin"
' Velkarin for VB6 and VBA: import this module (File > Import File).
'
' ProcSpeedCalc returns the processor's clock rate in MHz, measured over
' one second, during which the calling thread (Excel's, Word's, your
' form's) is busy; 0 means the system gives no figure.
'
' The library is cdecl; VB calls as stdcall. With no arguments the two are
' the same call: nothing is pushed, so nothing is left to pop, and VB finds
' the stack as it left it. See README.md.
'
' "Velkarin.dll" below is found by Windows' usual search, which includes
' the current folder. Either put the full path in the Lib strings, or call
' LoadVelkarin with the full path once, before the first ProcSpeedCalc:
' the Declare then finds the DLL already loaded.
Option Explicit

#If VBA7 Then
' 64-bit and 32-bit VBA (Office 2010 and later).
Public Declare PtrSafe Function ProcSpeedCalc Lib "Velkarin.dll" () As Single
Private Declare PtrSafe Function LoadLibraryW Lib "kernel32" _
    (ByVal lpLibFileName As LongPtr) As LongPtr
#Else
' VB6 and VBA 6 (Office 2007 and earlier): 32-bit only.
Public Declare Function ProcSpeedCalc Lib "Velkarin.dll" () As Single
Private Declare Function LoadLibraryW Lib "kernel32" _
    (ByVal lpLibFileName As Long) As Long
#End If

' Loads Velkarin.dll from FullPath, e.g.
' LoadVelkarin "C:\Program Files\Velkarin\bin\Velkarin.dll". The DLL must
' match the host: the 32-bit one for VB6 and 32-bit Office, the x64 one for
' 64-bit Office. False if it cannot be loaded (Err.LastDllError says why).
Public Function LoadVelkarin(ByVal FullPath As String) As Boolean
    LoadVelkarin = LoadLibraryW(StrPtr(FullPath)) <> 0
End Function
