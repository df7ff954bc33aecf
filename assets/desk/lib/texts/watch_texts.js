// The words of the long-job watches' lines in the desk's five languages
// (en, zh, zh-hant, es, pt), joined into the desk's table.
export const WATCH_TEXTS = {
  watch_waiting: [
    "Waiting for: {note} (since {when}). Your AI continues when it ends.",
    "正在等待：{note}（自 {when}）。结束后你的 AI 会继续。",
    "正在等待：{note}（自 {when}）。結束後你的 AI 會繼續。",
    "Esperando: {note} (desde {when}). Tu IA sigue cuando termine.",
    "Aguardando: {note} (desde {when}). Sua IA continua quando terminar.",
  ],
  watch_stop: ["Stop waiting", "停止等待", "停止等待", "Dejar de esperar", "Parar de aguardar"],
  watch_finished: ["Finished: {note}", "已完成：{note}", "已完成：{note}", "Terminado: {note}", "Concluído: {note}"],
  watch_continue: [
    "⏱ “{note}” finished. Continuing.",
    "⏱ “{note}”已完成。继续。",
    "⏱ “{note}”已完成。繼續。",
    "⏱ “{note}” terminó. Continuando.",
    "⏱ “{note}” terminou. Continuando.",
  ],
  watch_gave_up: [
    "⏱ “{note}” did not finish in a day. Tessary stopped watching.",
    "⏱ “{note}”一天内没有完成。Tessary 已停止等待。",
    "⏱ “{note}”一天內沒有完成。Tessary 已停止等待。",
    "⏱ “{note}” no terminó en un día. Tessary dejó de vigilarlo.",
    "⏱ “{note}” não terminou em um dia. O Tessary parou de acompanhar.",
  ],
  watch_elsewhere: [
    "“{note}” finished. Open its discussion to continue.",
    "“{note}”已完成。打开它的讨论以继续。",
    "“{note}”已完成。開啟它的討論以繼續。",
    "“{note}” terminó. Abre su conversación para continuar.",
    "“{note}” terminou. Abra a conversa dele para continuar.",
  ],
};
