// The words of the Agent pane in the desk's five languages (en, zh,
// zh-hant, es, pt), joined into the desk's table of texts.
export const AGENT_TEXTS = {
  agent_intro: [
    "Your own coding agent, with all of its tools, on this computer. Say what should be done.",
    "你自己的编程智能体，带着它的全部工具，在这台电脑上工作。说说要做什么。",
    "你自己的程式設計代理程式，帶著它的全部工具，在這台電腦上工作。說說要做什麼。",
    "Tu propio agente de programación, con todas sus herramientas, en este equipo. Di qué hay que hacer.",
    "Seu próprio agente de programação, com todas as ferramentas, neste computador. Diga o que deve ser feito.",
  ],
  agent_send: ["Send", "发送", "傳送", "Enviar", "Enviar"],
  agent_stop: ["Stop", "停止", "停止", "Detener", "Parar"],
  agent_new: ["New chat", "新对话", "新對話", "Nueva conversación", "Nova conversa"],
  agent_placeholder: [
    "What should the Agent do?",
    "要智能体做什么？",
    "要代理程式做什麼？",
    "¿Qué debe hacer el agente?",
    "O que o agente deve fazer?",
  ],
  agent_working: [
    "The Agent is working on the last ask…",
    "智能体正在处理上一个请求…",
    "代理程式正在處理上一個請求…",
    "El agente está trabajando en la última petición…",
    "O agente está trabalhando no último pedido…",
  ],
  agent_compacted: [
    "The conversation was long, so it goes on in a new session with a recap of the last turns.",
    "对话太长，已在新的会话中继续，并附上最近几轮的回顾。",
    "對話太長，已在新的工作階段中繼續，並附上最近幾輪的回顧。",
    "La conversación era larga: sigue en una sesión nueva con un resumen de los últimos turnos.",
    "A conversa estava longa: continua em uma nova sessão com um resumo das últimas mensagens.",
  ],
  agent_stopped: ["Stopped.", "已停止。", "已停止。", "Detenido.", "Parado."],
  agent_failed: ["The Agent failed.", "智能体出错了。", "代理程式出錯了。", "El agente falló.", "O agente falhou."],
};
