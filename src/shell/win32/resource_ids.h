/* Resource identifiers shared by tavrisol.rc and the code. */
#pragma once

/* The application icon (16, 32, 64, 128 and 256 pixels); the program file's own icon,
   the window icon and the tray's fallback image. Lowest id: Explorer shows it. */
#define TAVRISOL_IDI_APP 1
/* The tray icon (16, 32 and 64 pixels). */
#define TAVRISOL_IDI_TRAY 2
